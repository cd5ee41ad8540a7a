// The steps of taking a binary answer apart: a four-byte head (command
// with bit 7 set, end code, a byte not examined, length of what follows),
// then the data of a read (two bytes a word, high first), or the detail
// code after an error. Inline, so that the decoder's loops over the words
// hold no call. Private to protocol/.
#ifndef TALVEN_PROTOCOL_ANSWER_BINARY_H
#define TALVEN_PROTOCOL_ANSWER_BINARY_H

#include <stdint.h>

#include "framework/error_codes.h"
#include "protocol/decoder_parts.h"
#include "protocol/framing.h"

namespace talven {

struct BinaryAnswer {
    enum { HEAD = 4 };

    // Answers carry the command with bit 7 set; the other bits are not examined.
    static int32_t checkHeader(const UnitEntry &, FrameCursor &cursor) {
        if (!cursor.has(1) || (cursor.at[0] & 0x80u) == 0) return ERR_BAD_RESPONSE;
        return ERR_NONE;
    }

    static EndCodeResult readEndCode(FrameCursor &cursor, uint16_t *responseCode) {
        if (!cursor.has(HEAD)) return END_CODE_SHORT;
        const uint8_t endCode = cursor.at[1];
        cursor.at += HEAD;
        if (endCode == 0) return END_CODE_OK;
        if (!cursor.has(1)) return END_CODE_SHORT;
        const uint8_t detail = cursor.at[0];
        ++cursor.at;
        // An end code outside the table leaves only the detail.
        *responseCode = static_cast<uint16_t>((knownErrorCode(endCode) ? endCode * 256u : 0u) + detail);
        return END_CODE_ERROR;
    }

    static uint16_t takeWord(FrameCursor &cursor) {
        const uint16_t value = static_cast<uint16_t>((cursor.at[0] << 8) | cursor.at[1]);
        cursor.at += 2;
        return value;
    }
};

}  // namespace talven

#endif
