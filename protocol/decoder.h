// Checking answers and storing their data into the request's buffer.
#ifndef TALVEN_PROTOCOL_DECODER_H
#define TALVEN_PROTOCOL_DECODER_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "protocol/read_plan.h"
#include "protocol/unit_entry.h"

namespace talven {

// Each reads at most `frameLength` bytes of `frame` (the answer without its
// terminator, at least 4 bytes) in the unit's framing and writes at most
// the read plan's stored bytes into the buffer. A failure sets the
// request's `error` and leaves the buffer untouched. None completes the
// request.
void decodeRead(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength);
// The same by the plan the read's frame was built from (encodeRead), which
// is what the first one computes again.
void decodeRead(DriverRequest *request, const UnitEntry &unit, const ReadPlan &plan, const uint8_t *frame,
                int16_t frameLength);
void decodeWrite(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength);

}  // namespace talven

#endif
