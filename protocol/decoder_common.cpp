// What every answer goes through, whatever its framing: the controller's
// error codes, the order of the checks and the storing of read data.
#include <string.h>

#include "framework/error_codes.h"
#include "protocol/answer_ascii.h"
#include "protocol/answer_binary.h"
#include "protocol/decoder.h"
#include "protocol/decoder_parts.h"
#include "protocol/framing.h"
#include "protocol/read_plan.h"

namespace talven {

namespace {

struct ControllerErrorCode {
    uint8_t characters[2];  // as the ASCII framing spells it after "ER"
    uint8_t value;          // the binary end code, and the high byte of responseCode
};

// There is no code 07.
const ControllerErrorCode controllerErrorCodes[] = {
    {{'0', '1'}, 0x01}, {{'0', '2'}, 0x02}, {{'0', '3'}, 0x03}, {{'0', '4'}, 0x04}, {{'0', '5'}, 0x05},
    {{'0', '6'}, 0x06}, {{'0', '8'}, 0x08}, {{'5', '1'}, 0x51}, {{'5', '2'}, 0x52},
};

void storeWord(uint8_t *buffer, int32_t index, uint16_t value) {
    // The host's buffer carries no alignment promise; words go in its own order.
    memcpy(buffer + 2 * index, &value, sizeof value);
}

// Eight characters that are all "0" or "1" as the eight bits of a byte,
// the first character the least significant: each character's low bit is
// moved to its place by one multiplication (the partial products land on
// distinct bits, so nothing carries into the top byte). False when any of
// the eight is another character.
bool eightBitCharacters(const uint8_t *at, uint32_t *bits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t characters;
    memcpy(&characters, at, sizeof characters);
    if ((characters & 0xFEFEFEFEFEFEFEFEu) != 0x3030303030303030u) return false;
    *bits = static_cast<uint32_t>(((characters & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
    return true;
#else
    (void)at;
    (void)bits;
    return false;
#endif
}

// Character k of a group of 16 is bit k of its word, the first the least
// significant. The controller sends "0" and "1"; any other character adds
// its distance from "0" times 2^k, kept to 16 bits, so a garbled character
// never stores more than its word.
void storeBitCharacters(FrameCursor &cursor, int32_t characters, int32_t words, uint8_t *buffer) {
    const uint8_t *at = cursor.at;
    int32_t left = characters;
    for (int32_t w = 0; w < words; ++w) {
        const int32_t inWord = left < 16 ? (left > 0 ? left : 0) : 16;
        uint32_t low = 0;
        uint32_t high = 0;
        uint32_t sum = 0;
        if (inWord == 16 && eightBitCharacters(at, &low) && eightBitCharacters(at + 8, &high)) {
            sum = low | high << 8;
        } else {
            for (int32_t k = 0; k < inWord; ++k) sum += static_cast<uint32_t>(at[k] - '0') << k;
        }
        at += inWord;
        left -= inWord;
        storeWord(buffer, w, static_cast<uint16_t>(sum));
    }
    cursor.at = at;
}

// The steps of one framing's answers (AsciiAnswer, BinaryAnswer) are a
// template argument: a decoder is compiled for each, with its steps inline.

// A bit read asks for whole words; the bits beyond `bitCount` are not the
// host's and are stored as 0. A negative `bitCount` keeps every bit.
template <typename Answer> void storeWords(FrameCursor &cursor, int32_t words, int32_t bitCount, uint8_t *buffer) {
    if (bitCount < 0) {
        for (int32_t w = 0; w < words; ++w) storeWord(buffer, w, Answer::takeWord(cursor));
        return;
    }
    for (int32_t w = 0; w < words; ++w) {
        uint16_t value = Answer::takeWord(cursor);
        const int32_t valid = bitCount - 16 * w;
        if (valid < 16) value = static_cast<uint16_t>(value & ((1u << valid) - 1u));
        storeWord(buffer, w, value);
    }
}

// The answer's words are one stream of bits; element i is the 16 bits that
// start at stream bit i. Two words of the stream are held at a time: the
// 16 elements that start in the lower one are the pair shifted down by 0
// to 15 bits, and the one after them is the upper word itself. The next
// word comes in only when an element starts inside the upper one, so no
// word beyond the last element's is read.
template <typename Answer> void storeSlidingWindow(FrameCursor &cursor, int32_t count, uint8_t *buffer) {
    if (count <= 0) return;
    uint32_t pair = Answer::takeWord(cursor);
    pair |= static_cast<uint32_t>(Answer::takeWord(cursor)) << 16;
    for (int32_t first = 0;; first += 16) {
        const int32_t left = count - first;
        const int32_t inBlock = left < 16 ? left : 16;
        uint8_t *at = buffer + 2 * first;
        if (inBlock == 16) {
            // A whole block: a loop of constant length, which the compiler unrolls.
            for (int32_t k = 0; k < 16; ++k) storeWord(at, k, static_cast<uint16_t>(pair >> k));
        } else {
            for (int32_t k = 0; k < inBlock; ++k) storeWord(at, k, static_cast<uint16_t>(pair >> k));
        }
        if (left <= 16) return;
        if (left == 17) {
            storeWord(at, 16, static_cast<uint16_t>(pair >> 16));
            return;
        }
        pair = (pair >> 16) | static_cast<uint32_t>(Answer::takeWord(cursor)) << 16;
    }
}

template <typename Answer> void storeReadData(DriverRequest *request, FrameCursor &cursor, const ReadPlan &plan) {
    if (plan.error != ERR_NONE) {
        request->error = plan.error;
        return;
    }
    if (plan.method == READ_UNSUPPORTED_TYPE) {
        request->error = ERR_DATA_TYPE;
        return;
    }
    // Nothing is stored from an answer too short for its data.
    if (!cursor.has(plan.answerDataBytes)) {
        request->error = ERR_BAD_RESPONSE;
        return;
    }
    uint8_t *buffer = static_cast<uint8_t *>(request->buffer);
    const int32_t storedWords = plan.storedBytes / 2;
    switch (plan.method) {
    case READ_BIT_CHARACTERS: storeBitCharacters(cursor, plan.unitsConsumed, storedWords, buffer); break;
    case READ_HEX_WORDS:
    case READ_BIG_ENDIAN_WORDS:
        storeWords<Answer>(cursor, plan.unitsConsumed, request->dataType == DATA_BITS ? request->count : -1, buffer);
        break;
    case READ_SLIDING_WINDOW: storeSlidingWindow<Answer>(cursor, request->count, buffer); break;
    case READ_RAW_BYTES:
        memcpy(buffer, cursor.at, plan.storedBytes);
        cursor.at += plan.storedBytes;
        break;
    case READ_UNSUPPORTED_TYPE: break;
    }
}

}  // namespace

bool lookUpErrorCode(const uint8_t *characters, uint8_t *value) {
    for (const ControllerErrorCode &code : controllerErrorCodes) {
        if (code.characters[0] == characters[0] && code.characters[1] == characters[1]) {
            *value = code.value;
            return true;
        }
    }
    return false;
}

bool knownErrorCode(uint8_t endCode) {
    for (const ControllerErrorCode &code : controllerErrorCodes) {
        if (code.value == endCode) return true;
    }
    return false;
}

namespace {

// `plan` is null for a write's answer.
template <typename Answer>
void decodeAnswerIn(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength,
                    const ReadPlan *plan) {
    FrameCursor cursor{frame, frame + (frameLength > 0 ? frameLength : 0)};
    // The first failed check decides the error; nothing is stored after it.
    const int32_t header = Answer::checkHeader(unit, cursor);
    if (header != ERR_NONE) {
        request->error = header;
        return;
    }
    uint16_t responseCode = 0;
    switch (Answer::readEndCode(cursor, &responseCode)) {
    case END_CODE_SHORT: request->error = ERR_BAD_RESPONSE; return;
    case END_CODE_ERROR: request->error = ERR_CONTROLLER + responseCode; return;
    case END_CODE_OK: break;
    }
    if (plan != nullptr) storeReadData<Answer>(request, cursor, *plan);
}

// The framing as framingOf(unit) chooses it.
void decodeAnswer(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength,
                  const ReadPlan *plan) {
    if (unit.asciiFraming == 1) {
        decodeAnswerIn<AsciiAnswer>(request, unit, frame, frameLength, plan);
    } else {
        decodeAnswerIn<BinaryAnswer>(request, unit, frame, frameLength, plan);
    }
}

}  // namespace

void decodeRead(DriverRequest *request, const UnitEntry &unit, const ReadPlan &plan, const uint8_t *frame,
                int16_t frameLength) {
    decodeAnswer(request, unit, frame, frameLength, &plan);
}

void decodeRead(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength) {
    // The plan the frame was built from: the request's fields have not
    // changed since it was sent.
    const ReadPlan plan = planRead(request, framingOf(unit));
    decodeAnswer(request, unit, frame, frameLength, &plan);
}

void decodeWrite(DriverRequest *request, const UnitEntry &unit, const uint8_t *frame, int16_t frameLength) {
    decodeAnswer(request, unit, frame, frameLength, nullptr);
}

}  // namespace talven
