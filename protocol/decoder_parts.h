// What the decoders of both framings share: the controller's error codes
// and hex digits. Private to protocol/.
#ifndef TALVEN_PROTOCOL_DECODER_PARTS_H
#define TALVEN_PROTOCOL_DECODER_PARTS_H

#include <stdint.h>

#include "protocol/framing.h"

namespace talven {

// The controller's error codes: the two characters after "ER", or the
// binary end code. Returns false for a code outside the table.
bool lookUpErrorCode(const uint8_t *characters, uint8_t *value);
bool knownErrorCode(uint8_t endCode);

// "0"-"9" and "A"-"F"; everything else, lower-case letters too, counts 0.
inline uint32_t hexDigitValue(uint8_t character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'A' && character <= 'F') return character - 'A' + 10u;
    return 0;
}

}  // namespace talven

#endif
