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

// The value of every character as a hex digit: "0"-"9" and "A"-"F";
// everything else, lower-case letters too, counts 0. A table, since the
// data of every ASCII word read goes through it.
struct HexDigitValues {
    uint8_t of[256];
};

constexpr HexDigitValues makeHexDigitValues() {
    HexDigitValues values{};
    for (int c = '0'; c <= '9'; ++c) values.of[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) values.of[c] = static_cast<uint8_t>(c - 'A' + 10);
    return values;
}

inline constexpr HexDigitValues hexDigitValues = makeHexDigitValues();

inline uint32_t hexDigitValue(uint8_t character) { return hexDigitValues.of[character]; }

}  // namespace talven

#endif
