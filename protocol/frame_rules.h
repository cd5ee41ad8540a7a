// Rules the read plan and both framings of the encoder share. Private to
// protocol/.
#ifndef TALVEN_PROTOCOL_FRAME_RULES_H
#define TALVEN_PROTOCOL_FRAME_RULES_H

#include <stdint.h>
#include <string.h>

#include "framework/driver_request.h"
#include "framework/error_codes.h"
#include "protocol/device_table.h"
#include "protocol/framing.h"

namespace talven {

// A data type and a wire address the framing's command can carry:
// ERR_NONE, ERR_DATA_TYPE or ERR_BAD_ADDRESS.
inline int32_t checkFramingFields(const DriverRequest *request, const DeviceEntry &device, const Framing &framing) {
    if (framing.bitsAndWordsOnly && request->dataType != DATA_BITS && request->dataType != DATA_WORDS)
        return ERR_DATA_TYPE;
    if (protocolAddress(request, device) >= framing.addressLimit) return ERR_BAD_ADDRESS;
    return ERR_NONE;
}

// Bytes of the host's buffer a write takes: one bit per element for bit
// access, two bytes per element otherwise.
inline int32_t writeDataBytes(const DriverRequest *request) {
    const int32_t count = request->count;
    return request->dataType == DATA_BITS ? (count + 7) / 8 : 2 * count;
}

// Element i of a bit write: bit (i mod 8) of byte (i div 8).
inline bool bitOfBuffer(const DriverRequest *request, int32_t index) {
    const uint8_t *bytes = static_cast<const uint8_t *>(request->buffer);
    return ((bytes[index / 8] >> (index % 8)) & 1u) != 0;
}

// The 16-bit value i of a word write, in the host's order. Host buffers
// carry no alignment promise.
inline uint16_t wordOfBuffer(const DriverRequest *request, int32_t index) {
    uint16_t value;
    memcpy(&value, static_cast<const uint8_t *>(request->buffer) + 2 * index, sizeof value);
    return value;
}

}  // namespace talven

#endif
