// The steps every command frame goes through, whatever its framing: the
// refusals that come before anything is written, the digit writers and
// the probe.
#include <string.h>

#include "framework/error_codes.h"
#include "protocol/device_table.h"
#include "protocol/encoder.h"
#include "protocol/frame_rules.h"
#include "protocol/read_plan.h"

namespace talven {

namespace {

const char hexDigitChars[] = "0123456789ABCDEF";

bool asciiFramed(const UnitEntry &unit) { return unit.asciiFraming == 1; }

}  // namespace

void putDecimalDigits(uint32_t value, uint8_t *&cursor, int digits) {
    // Filled from the least significant end; callers keep the value below
    // 10^digits.
    // A local copy: stores through the cursor could alias it otherwise.
    uint8_t *at = cursor;
    for (int k = digits - 1; k >= 0; --k) {
        at[k] = static_cast<uint8_t>('0' + value % 10u);
        value /= 10u;
    }
    cursor = at + digits;
}

void putHexDigits(uint16_t value, uint8_t *&cursor, int digits) {
    uint32_t rest = value;
    uint8_t *at = cursor;
    for (int k = digits - 1; k >= 0; --k) {
        at[k] = static_cast<uint8_t>(hexDigitChars[rest & 0xFu]);
        rest >>= 4;
    }
    cursor = at + digits;
}

void setUpProbe(DriverRequest *request) {
    request->device = DEVICE_D;
    request->address = 1;
    request->count = 1;
    request->dataType = DATA_WORDS;
    request->elementBits = 16;
}

int32_t checkAsciiFields(const DriverRequest *request) {
    if (request->dataType != DATA_BITS && request->dataType != DATA_WORDS) return ERR_DATA_TYPE;
    if (protocolAddress(request) >= static_cast<uint32_t>(ASCII_ADDRESS_LIMIT)) return ERR_BAD_ADDRESS;
    return ERR_NONE;
}

bool asciiCountFits(int32_t count, bool bitAccess) {
    return count <= (bitAccess ? ASCII_BIT_COUNT_MAX : ASCII_WORD_COUNT_MAX);
}

int32_t writeDataBytes(const DriverRequest *request) {
    const int32_t count = request->count;
    return request->dataType == DATA_BITS ? (count + 7) / 8 : 2 * count;
}

bool bitOfBuffer(const DriverRequest *request, int32_t index) {
    const uint8_t *bytes = static_cast<const uint8_t *>(request->buffer);
    return ((bytes[index / 8] >> (index % 8)) & 1u) != 0;
}

uint16_t wordOfBuffer(const DriverRequest *request, int32_t index) {
    // Host buffers carry no alignment promise.
    uint16_t value;
    memcpy(&value, static_cast<const uint8_t *>(request->buffer) + 2 * index, sizeof value);
    return value;
}

int32_t encodeRead(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor) {
    const bool ascii = asciiFramed(unit);
    const ReadPlan plan = planRead(request, ascii);
    if (plan.error != ERR_NONE) return plan.error;
    const DeviceEntry &device = *deviceEntry(request->device);
    return ascii ? putAsciiRead(request, unit, device, plan, cursor)
                 : putBinaryRead(request, unit, device, plan, cursor);
}

int32_t encodeWrite(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor) {
    const bool ascii = asciiFramed(unit);
    const DeviceEntry *device = deviceEntry(request->device);
    if (device == nullptr) return ERR_BAD_DEVICE;
    if (request->count < 0) return ERR_BAD_COUNT;
    const int32_t refusal = ascii ? refuseAsciiWrite(request) : refuseBinaryWrite(request);
    if (refusal != ENCODE_OK) return refusal;
    // The trailer the queue stores at byte 256 would otherwise go out as data.
    if (writeDataBytes(request) > REQUEST_DATA_BYTES) return ERR_DATA_TOO_LONG;
    const int32_t length = ascii ? asciiWriteLength(request, *device) : binaryWriteLength(request, *device);
    if (length > PORT_BUFFER_BYTES) return ERR_FRAME_TOO_LONG;
    return ascii ? putAsciiWrite(request, unit, *device, cursor) : putBinaryWrite(request, unit, *device, cursor);
}

}  // namespace talven
