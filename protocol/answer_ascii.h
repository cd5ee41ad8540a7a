// The steps of taking an ASCII answer apart: "1", the CPU digit, "OK" and
// the data (four hex characters a word), or "ER" with the error and
// detail codes. Inline, so that the decoder's loops over the words hold
// no call. Private to protocol/.
#ifndef TALVEN_PROTOCOL_ANSWER_ASCII_H
#define TALVEN_PROTOCOL_ANSWER_ASCII_H

#include <stdint.h>

#include "framework/error_codes.h"
#include "protocol/decoder_parts.h"
#include "protocol/framing.h"

namespace talven {

struct AsciiAnswer {
    static bool isDecimalDigit(uint8_t character) { return character >= '0' && character <= '9'; }

    // The CPU is read as the decimal number that begins after the lead "1",
    // so a stray digit after it makes another CPU.
    static int32_t checkHeader(const UnitEntry &unit, FrameCursor &cursor) {
        if (!cursor.has(1) || cursor.at[0] != '1') return ERR_BAD_RESPONSE;
        ++cursor.at;
        uint32_t cpu = 0;
        for (const uint8_t *digit = cursor.at; digit < cursor.end && isDecimalDigit(*digit); ++digit) {
            // Past 255 it can be no unit's CPU; stop growing.
            if (cpu <= 255u) cpu = cpu * 10u + static_cast<uint32_t>(*digit - '0');
        }
        if (cpu != unit.cpu) return ERR_WRONG_CPU;
        ++cursor.at;
        return ERR_NONE;
    }

    static EndCodeResult readEndCode(FrameCursor &cursor, uint16_t *responseCode) {
        if (!cursor.has(2)) return END_CODE_SHORT;
        if (cursor.at[0] == 'O' && cursor.at[1] == 'K') {
            cursor.at += 2;
            return END_CODE_OK;
        }
        return readError(cursor, responseCode);
    }

    // Four hex characters, the most significant first.
    static uint16_t takeWord(FrameCursor &cursor) {
        const uint8_t *at = cursor.at;
        const uint32_t value =
            hexDigitValue(at[0]) << 12 | hexDigitValue(at[1]) << 8 | hexDigitValue(at[2]) << 4 | hexDigitValue(at[3]);
        cursor.at = at + 4;
        return static_cast<uint16_t>(value);
    }

    // What follows anything but "OK": "ER", the code and the detail.
    static EndCodeResult readError(FrameCursor &cursor, uint16_t *responseCode);
};

}  // namespace talven

#endif
