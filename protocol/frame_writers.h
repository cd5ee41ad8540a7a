// The read frames of both framings, called by the encoder once the read's
// plan stands (framing_ascii.cpp, framing_binary.cpp). Private to protocol/.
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

}  // namespace talven

#endif
