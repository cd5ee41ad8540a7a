// Fixed-width digit fields of the ASCII framing's command frames.
#ifndef TALVEN_PROTOCOL_DIGIT_WRITERS_H
#define TALVEN_PROTOCOL_DIGIT_WRITERS_H

#include <stdint.h>

namespace talven {

// Exactly `digits` digits, most significant first, zero-padded; filled
// from the least significant end, so callers keep the value below
// 10^digits (16^digits).
inline void putDecimalDigits(uint32_t value, uint8_t *&cursor, int digits) {
    // A local copy: stores through the cursor could alias it otherwise.
    uint8_t *at = cursor;
    for (int k = digits - 1; k >= 0; --k) {
        at[k] = static_cast<uint8_t>('0' + value % 10u);
        value /= 10u;
    }
    cursor = at + digits;
}

inline void putHexDigits(uint16_t value, uint8_t *&cursor, int digits) {
    static constexpr char hexDigitChars[] = "0123456789ABCDEF";
    uint32_t rest = value;
    uint8_t *at = cursor;
    for (int k = digits - 1; k >= 0; --k) {
        at[k] = static_cast<uint8_t>(hexDigitChars[rest & 0xFu]);
        rest >>= 4;
    }
    cursor = at + digits;
}

}  // namespace talven

#endif
