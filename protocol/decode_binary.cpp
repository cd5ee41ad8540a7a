// Answers in the binary framing: a four-byte head (command with bit 7
// set, end code, a byte not examined, length), then the data of a read, or
// the detail code after an error.
#include "framework/error_codes.h"
#include "protocol/decode_steps.h"
#include "protocol/decoder.h"

namespace talven {

namespace {

enum { BINARY_ANSWER_HEAD = 4 };

// Answers carry the command with bit 7 set; the other bits are not examined.
int32_t checkBinaryHeader(const UnitEntry &, FrameCursor &cursor) {
    if (!cursor.has(1) || (cursor.at[0] & 0x80u) == 0) return ERR_BAD_RESPONSE;
    return ERR_NONE;
}

EndCodeResult decodeBinaryEndCode(FrameCursor &cursor, uint16_t *responseCode) {
    if (!cursor.has(BINARY_ANSWER_HEAD)) return END_CODE_SHORT;
    const uint8_t endCode = cursor.at[1];
    cursor.at += BINARY_ANSWER_HEAD;
    if (endCode == 0) return END_CODE_OK;
    if (!cursor.has(1)) return END_CODE_SHORT;
    const uint8_t detail = cursor.at[0];
    ++cursor.at;
    // An end code outside the table leaves only the detail.
    *responseCode = static_cast<uint16_t>((knownErrorCode(endCode) ? endCode * 256u : 0u) + detail);
    return END_CODE_ERROR;
}

uint16_t takeBigEndianWord(FrameCursor &cursor) {
    const uint16_t value = static_cast<uint16_t>((cursor.at[0] << 8) | cursor.at[1]);
    cursor.at += 2;
    return value;
}

}  // namespace

const DecodeSteps binaryDecodeSteps = {false, checkBinaryHeader, decodeBinaryEndCode, takeBigEndianWord};

void decodeReadBinary(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength) {
    decodeAnswer(request, unit, frame, frameLength, binaryDecodeSteps, true);
}

void decodeWriteBinary(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength) {
    decodeAnswer(request, unit, frame, frameLength, binaryDecodeSteps, false);
}

}  // namespace talven
