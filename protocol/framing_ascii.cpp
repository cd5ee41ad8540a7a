// The ASCII framing. Commands: "0", the CPU digit, the command, the
// mnemonic, five address digits, the count, the data of a write, CR LF.
// Answers: "1", the CPU digit, "OK" and the data, or "ER" with the error
// and detail codes, then CR LF.
#include <string.h>

#include "framework/error_codes.h"
#include "protocol/answer_ascii.h"
#include "protocol/decoder_parts.h"
#include "protocol/digit_writers.h"
#include "protocol/frame_cutters.h"
#include "protocol/frame_rules.h"
#include "protocol/frame_writers.h"
#include "protocol/framing.h"

namespace talven {

namespace {

enum {
    ASCII_HEAD_FIXED = 11,  // "0", CPU, three command letters, five digits, ","
    ASCII_END = 2,          // CR LF
    ASCII_ADDRESS_DIGITS = 5,
    // The answer head: "1", CPU, "OK".
    ASCII_ANSWER_HEAD = 4,
    // The longest answer cut out of the receive buffer: a terminator
    // further on is never looked for.
    ASCII_MAX_ANSWER = 219,
};

const uint8_t CR = 13;
const uint8_t LF = 10;

}  // namespace

// ---- Cutting answers

int16_t cutAsciiFrame(const uint8_t *bytes, int16_t held) {
    // Index 0 never starts a terminator; the last one looked for starts
    // at ASCII_MAX_ANSWER, or where its LF is the last byte held.
    const int32_t last = held - 2 < ASCII_MAX_ANSWER ? held - 2 : ASCII_MAX_ANSWER;
    const uint8_t *at = bytes + 1;
    const uint8_t *const end = bytes + last + 1;  // one past the last CR looked for
    while (at < end) {
        const void *found = memchr(at, CR, static_cast<size_t>(end - at));
        if (found == nullptr) return 0;
        const uint8_t *cr = static_cast<const uint8_t *>(found);
        if (cr[1] == LF) return static_cast<int16_t>(cr - bytes);
        at = cr + 1;
    }
    return 0;
}

namespace {

// ---- Commands

// Only capital letters of a mnemonic go on the wire.
int32_t mnemonicLength(const DeviceEntry &device) {
    int32_t length = 0;
    while (device.mnemonic[length] >= 'A' && device.mnemonic[length] <= 'Z') ++length;
    return length;
}

bool bitAccess(const DriverRequest *request) { return request->dataType == DATA_BITS; }

// Digits of the count field: three of bit count, two of word count.
int countDigits(bool bits) { return bits ? 3 : 2; }

void putAsciiHead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device, const char *operation,
                  uint8_t *&cursor) {
    // Every field read before the first byte is written: a byte store could
    // alias the request, the unit, the device row or the caller's cursor,
    // and each would be read again after it.
    const uint8_t cpu = static_cast<uint8_t>('0' + unit.cpu);
    const uint8_t access = bitAccess(request) ? 'B' : 'W';
    const uint32_t address = protocolAddress(request, device);
    const char *letter = device.mnemonic;
    uint8_t *at = cursor;
    *at++ = '0';
    *at++ = cpu;
    *at++ = access;
    *at++ = static_cast<uint8_t>(operation[0]);
    *at++ = static_cast<uint8_t>(operation[1]);
    for (; *letter >= 'A' && *letter <= 'Z'; ++letter) *at++ = static_cast<uint8_t>(*letter);
    putDecimalDigits(address, at, ASCII_ADDRESS_DIGITS);
    *at++ = ',';
    cursor = at;
}

void putAsciiEnd(uint8_t *&cursor) {
    cursor[0] = CR;
    cursor[1] = LF;
    cursor += 2;
}

}  // namespace

int32_t asciiWriteLength(const DriverRequest *request, const DeviceEntry &device) {
    const bool bits = bitAccess(request);
    const int32_t data = bits ? request->count : 4 * request->count;
    return ASCII_HEAD_FIXED + mnemonicLength(device) + countDigits(bits) + 1 + data + ASCII_END;
}

void putAsciiRead(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device, const ReadPlan &plan,
                  uint8_t *&cursor) {
    // A local copy: stores of bytes could alias the caller's cursor.
    const uint32_t wireCount = plan.wireCount;
    const bool bits = bitAccess(request);
    uint8_t *at = cursor;
    putAsciiHead(request, unit, device, "RD", at);
    // Two calls, so that each writes a constant number of digits.
    if (bits) {
        putDecimalDigits(wireCount, at, countDigits(true));
    } else {
        putDecimalDigits(wireCount, at, countDigits(false));
    }
    putAsciiEnd(at);
    cursor = at;
}

int32_t putAsciiWrite(const DriverRequest *request, const UnitEntry &unit, const DeviceEntry &device,
                      uint8_t *&cursor) {
    const bool bits = bitAccess(request);
    const int32_t count = request->count;
    uint8_t *at = cursor;
    putAsciiHead(request, unit, device, "WR", at);
    putDecimalDigits(static_cast<uint32_t>(count), at, countDigits(bits));
    *at++ = ',';
    if (bits) {
        for (int32_t i = 0; i < count; ++i) putHexDigits(bitOfBuffer(request, i) ? 1 : 0, at, 1);
    } else {
        for (int32_t i = 0; i < count; ++i) putHexDigits(wordOfBuffer(request, i), at, 4);
    }
    putAsciiEnd(at);
    cursor = at;
    return ERR_NONE;
}

// ---- Answers

EndCodeResult AsciiAnswer::readError(FrameCursor &cursor, uint16_t *responseCode) {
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

static_assert(asciiFraming.answerHead == ASCII_ANSWER_HEAD && asciiFraming.maxAnswer == ASCII_MAX_ANSWER,
              "the framing says what the cutter takes");

}  // namespace talven
