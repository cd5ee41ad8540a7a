// Building command frames in the port's transmit buffer.
#ifndef TALVEN_PROTOCOL_ENCODER_H
#define TALVEN_PROTOCOL_ENCODER_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "port/port_record.h"

namespace talven {

// Each writes one frame at `cursor` (the start of txBuffer) in the unit's
// framing and advances it past the last byte. Returns ENCODE_OK, the
// encoder statuses 5 and 6, or an internal error code (24, 25, 0x2000xx)
// for a request refused before anything is sent. On a non-zero result
// the cursor has no meaning; nothing beyond PORT_BUFFER_BYTES is written.
int32_t encodeRead(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor);
int32_t encodeWrite(const DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor);

// Turns a unit probe into a read of one word at address 1 of "D".
void setUpProbe(DriverRequest *request);

// Exactly `digits` digits, most significant first, zero-padded.
void putDecimalDigits(uint32_t value, uint8_t *&cursor, int digits);
void putHexDigits(uint16_t value, uint8_t *&cursor, int digits);

}  // namespace talven

#endif
