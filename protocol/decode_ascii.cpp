// Answers in the ASCII framing: "1", the CPU digit, "OK" and the data, or
// "ER" with the error and detail codes.
#include "framework/error_codes.h"
#include "protocol/decode_steps.h"
#include "protocol/decoder.h"

namespace talven {

namespace {

bool isDecimalDigit(uint8_t character) { return character >= '0' && character <= '9'; }

// The CPU is read as the decimal number that begins after the lead "1",
// so a stray digit after it makes another CPU.
int32_t checkAsciiHeader(const UnitEntry &unit, FrameCursor &cursor) {
    if (!cursor.has(1) || cursor.at[0] != '1') return ERR_BAD_RESPONSE;
    ++cursor.at;
    uint32_t cpu = 0;
    for (const uint8_t *digit = cursor.at; digit < cursor.end && isDecimalDigit(*digit); ++digit) {
        // Past 255 it can be no unit's CPU; stop growing.
        if (cpu <= 255u) cpu = cpu * 10u + (*digit - '0');
    }
    if (cpu != unit.cpu) return ERR_WRONG_CPU;
    ++cursor.at;
    return ERR_NONE;
}

EndCodeResult decodeAsciiEndCode(FrameCursor &cursor, uint16_t *responseCode) {
    if (!cursor.has(2)) return END_CODE_SHORT;
    if (cursor.at[0] == 'O' && cursor.at[1] == 'K') {
        cursor.at += 2;
        return END_CODE_OK;
    }
    if (cursor.at[0] != 'E' || cursor.at[1] != 'R') {
        *responseCode = 0;
        return END_CODE_ERROR;
    }
    cursor.at += 2;
    if (!cursor.has(2)) return END_CODE_SHORT;
    uint8_t code = 0;
    // A code outside the table is not skipped: its two characters are then
    // read as the detail.
    if (lookUpErrorCode(cursor.at, &code)) {
        cursor.at += 2;
        if (!cursor.has(2)) return END_CODE_SHORT;
    }
    const uint32_t detail = hexDigitValue(cursor.at[0]) * 16u + hexDigitValue(cursor.at[1]);
    cursor.at += 2;
    *responseCode = static_cast<uint16_t>(code * 256u + detail);
    return END_CODE_ERROR;
}

}  // namespace

const DecodeSteps asciiDecodeSteps = {true, checkAsciiHeader, decodeAsciiEndCode, parseHexWord};

void decodeReadAscii(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength) {
    decodeAnswer(request, unit, frame, frameLength, asciiDecodeSteps, true);
}

void decodeWriteAscii(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength) {
    decodeAnswer(request, unit, frame, frameLength, asciiDecodeSteps, false);
}

}  // namespace talven
