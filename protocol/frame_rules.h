// Rules the read plan and both framings of the encoder share, and the
// framing steps the encoder calls. Private to protocol/.
#ifndef TALVEN_PROTOCOL_FRAME_RULES_H
#define TALVEN_PROTOCOL_FRAME_RULES_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "port/port_record.h"
#include "protocol/device_table.h"
#include "protocol/read_plan.h"

namespace talven {

// The ASCII frame's fixed-width fields: five address digits, two digits
// of word count, three of bit count.
enum {
    ASCII_ADDRESS_LIMIT = 100000,
    ASCII_WORD_COUNT_MAX = 99,
    ASCII_BIT_COUNT_MAX = 999,
};

// dataType the ASCII framing can carry, and an address its five digits
// can hold: ERR_NONE, ERR_DATA_TYPE or ERR_BAD_ADDRESS.
int32_t checkAsciiFields(const DriverRequest *request);

// Whether `count` fits the ASCII count field of a bit or word command.
bool asciiCountFits(int32_t count, bool bitAccess);

// Bytes of the host's buffer a write takes: one bit per element for bit
// access, two bytes per element otherwise.
int32_t writeDataBytes(const DriverRequest *request);

// Element i of a bit write: bit (i mod 8) of byte (i div 8).
bool bitOfBuffer(const DriverRequest *request, int32_t index);

// The 16-bit value i of a word write, in the host's order.
uint16_t wordOfBuffer(const DriverRequest *request, int32_t index);

// The framing steps, one set per framing (encode_ascii.cpp and
// encode_binary.cpp). Each write refusal runs after the shared device and
// count checks; the length is checked against the transmit buffer before
// anything is written.
int32_t refuseAsciiWrite(const DriverRequest *request);
int32_t refuseBinaryWrite(const DriverRequest *request);
int32_t asciiWriteLength(const DriverRequest *request, const DeviceEntry &device);
int32_t binaryWriteLength(const DriverRequest *request, const DeviceEntry &device);
int32_t putAsciiRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                     const ReadPlan &plan, uint8_t *&cursor);
int32_t putBinaryRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                      const ReadPlan &plan, uint8_t *&cursor);
int32_t putAsciiWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                      uint8_t *&cursor);
int32_t putBinaryWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                       uint8_t *&cursor);

}  // namespace talven

#endif
