// The steps every command frame goes through, whatever its framing: the
// refusals that come before anything is written, and the probe.
#include "framework/error_codes.h"
#include "protocol/device_table.h"
#include "protocol/encoder.h"
#include "protocol/frame_rules.h"
#include "protocol/frame_writers.h"
#include "protocol/framing.h"
#include "protocol/read_plan.h"
#include "protocol/read_plan_rules.h"

namespace talven {

void setUpProbe(DriverRequest *request) {
    request->device = DEVICE_D;
    request->address = 1;
    request->count = 1;
    request->dataType = DATA_WORDS;
    request->elementBits = 16;
}

// The framing as framingOf(unit) chooses it; each branch plans with that
// framing's constant rules and writes its frame directly.
int32_t encodeRead(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor, ReadPlan &plan) {
    if (unit.asciiFraming == 1) {
        plan = planReadBy(request, asciiFraming);
        if (plan.error != ERR_NONE) return plan.error;
        putAsciiRead(request, unit, *deviceEntry(request->device), plan, cursor);
    } else {
        plan = planReadBy(request, binaryFraming);
        if (plan.error != ERR_NONE) return plan.error;
        putBinaryRead(request, unit, *deviceEntry(request->device), plan, cursor);
    }
    return ERR_NONE;
}

int32_t encodeRead(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor) {
    ReadPlan plan;
    return encodeRead(request, unit, cursor, plan);
}

namespace {

// The refusals before anything is written, by the framing's rules.
int32_t refuseWrite(const DriverRequest *request, const DeviceEntry *device, const Framing &framing) {
    if (device == nullptr) return ERR_BAD_DEVICE;
    const int32_t count = request->count;
    if (count < 0) return ERR_BAD_COUNT;
    const int32_t fields = checkFramingFields(request, *device, framing);
    if (fields != ERR_NONE) return fields;
    if (count > (request->dataType == DATA_BITS ? framing.maxBitCount : framing.maxWordCount)) return ERR_BAD_COUNT;
    if ((device->properties & framing.refusedWrites) != 0) return ERR_NO_BINARY_WRITE;
    // The trailer the queue stores at byte 256 would otherwise go out as data.
    if (writeDataBytes(request) > REQUEST_DATA_BYTES) return ERR_DATA_TOO_LONG;
    return ERR_NONE;
}

}  // namespace

// The framing as framingOf(unit) chooses it, as for reads.
int32_t encodeWrite(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor) {
    const DeviceEntry *device = deviceEntry(request->device);
    if (unit.asciiFraming == 1) {
        const int32_t refusal = refuseWrite(request, device, asciiFraming);
        if (refusal != ERR_NONE) return refusal;
        if (asciiWriteLength(request, *device) > PORT_BUFFER_BYTES) return ERR_FRAME_TOO_LONG;
        return putAsciiWrite(request, unit, *device, cursor);
    }
    const int32_t refusal = refuseWrite(request, device, binaryFraming);
    if (refusal != ERR_NONE) return refusal;
    if (binaryWriteLength(request, *device) > PORT_BUFFER_BYTES) return ERR_FRAME_TOO_LONG;
    return putBinaryWrite(request, unit, *device, cursor);
}

}  // namespace talven
