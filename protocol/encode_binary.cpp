// Command frames in the binary framing: a 12-byte big-endian head
// (command, CPU, length, device code, address, count), the data of a write.
#include "framework/error_codes.h"
#include "protocol/encoder.h"
#include "protocol/frame_rules.h"

namespace talven {

namespace {

enum : uint8_t {
    BINARY_READ = 0x11,
    BINARY_BIT_WRITE = 0x02,
    BINARY_WORD_WRITE = 0x12,
};

enum {
    BINARY_HEAD = 12,
    // The four bytes left out are command, CPU and the length field itself.
    BINARY_LENGTH_EXCLUDES = 4,  // the length field counts the bytes after itself
};

bool bitAccess(const DriverRequest *request) { return request->dataType == DATA_BITS; }

// "TS" and "CS" take no binary write.
bool takesNoBinaryWrite(int32_t device) { return device == 10 || device == 14; }

// "TP" "TI" "CP" "CI" refuse a negative value.
bool refusesNegative(int32_t device) { return device == 8 || device == 9 || device == 12 || device == 13; }

// Keeps the low 16 bits of the value: 0x1234 goes out as 12 34, and higher bits are dropped. The
// cursor is a reference, so successive calls append.
void putBigEndian16(uint32_t value, uint8_t *&cursor) {
    *cursor++ = static_cast<uint8_t>(value >> 8);
    *cursor++ = static_cast<uint8_t>(value);
}

void putBigEndian32(uint32_t value, uint8_t *&cursor) {
    putBigEndian16(value >> 16, cursor);
    putBigEndian16(value & 0xFFFFu, cursor);
}

void putBinaryHead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                   uint8_t command, int32_t dataBytes, uint32_t count, uint8_t *&cursor) {
    *cursor++ = command;
    *cursor++ = unit.cpu;
    // A read passes no data bytes and gets 8; a write of three words gets 12 - 4 + 6 = 14.
    putBigEndian16(static_cast<uint32_t>(BINARY_HEAD - BINARY_LENGTH_EXCLUDES + dataBytes), cursor);
    putBigEndian16(device.deviceCode, cursor);
    putBigEndian32(protocolAddress(request), cursor);
    putBigEndian16(count, cursor);
}

// A bit takes a whole byte on the wire, though the host buffer packs eight to a byte: ten bits are
// ten bytes here.
int32_t dataBytes(const DriverRequest *request) {
    return bitAccess(request) ? request->count : 2 * request->count;
}

}  // namespace

int32_t refuseBinaryWrite(const DriverRequest *request) {
    if (takesNoBinaryWrite(request->device)) return ENCODE_NO_BINARY_WRITE;
    return ENCODE_OK;
}

// The encoder compares this with the transmit buffer's size first, because putBinaryWrite checks
// no bounds.
int32_t binaryWriteLength(const DriverRequest *request, const DeviceEntry &) {
    return BINARY_HEAD + dataBytes(request);
}

int32_t putBinaryRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                      const ReadPlan &plan, uint8_t *&cursor) {
    // The count is the plan's, not the request's: a bit read of 20 elements asks for 2 words.
    putBinaryHead(request, unit, device, BINARY_READ, 0, plan.wireCount, cursor);
    return ENCODE_OK;
}

int32_t putBinaryWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                       uint8_t *&cursor) {
    const bool bits = bitAccess(request);
    const int32_t count = request->count;
    putBinaryHead(request, unit, device, bits ? BINARY_BIT_WRITE : BINARY_WORD_WRITE, dataBytes(request),
                  static_cast<uint32_t>(count), cursor);
    // Single bits carry no sign, so only word writes are checked.
    const bool checkSign = !bits && refusesNegative(request->device);
    for (int32_t i = 0; i < count; ++i) {
        if (bits) {
            *cursor++ = bitOfBuffer(request, i) ? 0x01 : 0x00;
            continue;
        }
        const uint16_t value = wordOfBuffer(request, i);
        // Values from 0x8000 are negative as signed 16-bit words. The head and earlier words are
        // already written and the cursor has moved, so the caller must go by the result.
        if (checkSign && value >= 0x8000u) return ENCODE_NEGATIVE_WRITE;
        putBigEndian16(value, cursor);
    }
    return ENCODE_OK;
}

}  // namespace talven
