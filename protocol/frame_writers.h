// The frames of both framings, called by the encoder once the request has
// passed every refusal before sending (framing_ascii.cpp,
// framing_binary.cpp). A write's length is its whole frame's; putting a
// write returns ERR_NONE or the refusal found while writing. Private to
// protocol/.
#ifndef TALVEN_PROTOCOL_FRAME_WRITERS_H
#define TALVEN_PROTOCOL_FRAME_WRITERS_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "protocol/device_table.h"
#include "protocol/read_plan.h"
#include "protocol/unit_entry.h"

namespace talven {

void putAsciiRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device, const ReadPlan &plan,
                  uint8_t *&cursor);
void putBinaryRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device, const ReadPlan &plan,
                   uint8_t *&cursor);

int32_t asciiWriteLength(const DriverRequest *request, const DeviceEntry &device);
int32_t binaryWriteLength(const DriverRequest *request, const DeviceEntry &device);
int32_t putAsciiWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device, uint8_t *&cursor);
int32_t putBinaryWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                       uint8_t *&cursor);

}  // namespace talven

#endif
