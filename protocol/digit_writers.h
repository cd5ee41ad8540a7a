// Fixed-width digit fields of the ASCII framing's command frames.
#ifndef TALVEN_PROTOCOL_DIGIT_WRITERS_H
#define TALVEN_PROTOCOL_DIGIT_WRITERS_H

#include <stdint.h>

namespace talven {

// "00" to "99": the digits of a number are written two at a time, with
// one division by 100 for each pair instead of one by 10 for each digit.
struct DecimalPairs {
    char characters[200];
};

constexpr DecimalPairs makeDecimalPairs() {
    DecimalPairs pairs{};
    for (int n = 0; n < 100; ++n) {
        pairs.characters[2 * n] = static_cast<char>('0' + n / 10);
        pairs.characters[2 * n + 1] = static_cast<char>('0' + n % 10);
    }
    return pairs;
}

inline constexpr DecimalPairs decimalPairs = makeDecimalPairs();

// Exactly `digits` digits, most significant first, zero-padded; filled
// from the least significant end, so callers keep the value below
// 10^digits (16^digits).
inline void putDecimalDigits(uint32_t value, uint8_t *&cursor, int digits) {
    // A local copy: stores through the cursor could alias it otherwise.
    uint8_t *at = cursor;
    int k = digits;
    for (; k >= 2; k -= 2) {
        const char *pair = &decimalPairs.characters[2 * (value % 100u)];
        value /= 100u;
        at[k - 2] = static_cast<uint8_t>(pair[0]);
        at[k - 1] = static_cast<uint8_t>(pair[1]);
    }
    if (k == 1) at[0] = static_cast<uint8_t>('0' + value % 10u);
    cursor = at + digits;
}

// "00" to "FF": hex digits are written two at a time, as decimal ones.
struct HexPairs {
    char characters[512];
};

constexpr HexPairs makeHexPairs() {
    constexpr char digits[] = "0123456789ABCDEF";
    HexPairs pairs{};
    for (int n = 0; n < 256; ++n) {
        pairs.characters[2 * n] = digits[n >> 4];
        pairs.characters[2 * n + 1] = digits[n & 0xF];
    }
    return pairs;
}

inline constexpr HexPairs hexPairs = makeHexPairs();

inline void putHexDigits(uint16_t value, uint8_t *&cursor, int digits) {
    uint32_t rest = value;
    uint8_t *at = cursor;
    int k = digits;
    for (; k >= 2; k -= 2) {
        const char *pair = &hexPairs.characters[2 * (rest & 0xFFu)];
        rest >>= 8;
        at[k - 2] = static_cast<uint8_t>(pair[0]);
        at[k - 1] = static_cast<uint8_t>(pair[1]);
    }
    if (k == 1) at[0] = static_cast<uint8_t>(hexPairs.characters[2 * (rest & 0xFu) + 1]);
    cursor = at + digits;
}

}  // namespace talven

#endif
