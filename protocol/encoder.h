// Building command frames in the port's transmit buffer.
#ifndef TALVEN_PROTOCOL_ENCODER_H
#define TALVEN_PROTOCOL_ENCODER_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "protocol/read_plan.h"
#include "protocol/unit_entry.h"

namespace talven {

// Each writes one frame at `cursor` (the start of txBuffer) in the unit's
// framing and advances it past the last byte. Returns ERR_NONE, or the
// internal error code of a request refused before or while its frame is
// written (ERR_NEGATIVE_WRITE stops part-way). On any other result the
// cursor has no meaning; nothing beyond PORT_BUFFER_BYTES is written.
int32_t encodeRead(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor);
// The same, handing out the plan the frame was built from, for decoding
// its answer (decodeRead).
int32_t encodeRead(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor, ReadPlan &plan);
int32_t encodeWrite(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor);

// Turns a unit probe into a read of one word at address 1 of "D".
void setUpProbe(DriverRequest *request);

}  // namespace talven

#endif
