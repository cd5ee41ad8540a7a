// The read plan's rules, inline: the encoder plans each read with its
// unit's constant framing (asciiFraming, binaryFraming), so that the plan
// is compiled for each with the framing's values in place.
// Private to protocol/.
#ifndef TALVEN_PROTOCOL_READ_PLAN_RULES_H
#define TALVEN_PROTOCOL_READ_PLAN_RULES_H

#include "framework/error_codes.h"
#include "protocol/device_table.h"
#include "protocol/frame_rules.h"
#include "protocol/framing.h"
#include "protocol/read_plan.h"

namespace talven {

inline int32_t largerOf(int32_t a, int32_t b) { return a > b ? a : b; }

inline ReadPlan refusedRead(int32_t error) {
    ReadPlan plan{};
    plan.error = error;
    plan.method = READ_UNSUPPORTED_TYPE;
    return plan;
}

inline ReadPlan planReadBy(const DriverRequest *request, const Framing &framing) {
    const int32_t count = request->count;
    const int32_t dataType = request->dataType;
    const DeviceEntry *row = deviceEntry(request->device);
    if (row == nullptr) return refusedRead(ERR_BAD_DEVICE);
    if (count < 0) return refusedRead(ERR_BAD_COUNT);
    const int32_t fields = checkFramingFields(request, *row, framing);
    if (fields != ERR_NONE) return refusedRead(fields);

    const int32_t wordBytes = framing.wordBytes;
    ReadMethod method;
    int32_t wire;
    int32_t consumed;
    int32_t answerBytes;
    int32_t stored;
    if (dataType == DATA_BITS) {
        // Whole 16-bit words of bits, the first element in bit 0 of the
        // first word, whatever the element width says.
        const int32_t words = (count + 15) / 16;
        stored = 2 * words;
        if (framing.bitsAsCharacters) {
            if (count > framing.maxBitCount) return refusedRead(ERR_BAD_COUNT);
            method = READ_BIT_CHARACTERS;
            wire = count;
            consumed = count;
            answerBytes = count;
        } else {
            // The read is a word read from the bit's wire address: a bit
            // area answers the bits from there, a word area the words at
            // that number, which are not the bits asked for.
            if (isWordArea(*row)) return refusedRead(ERR_DATA_TYPE);
            // Rounded up, so the last bits asked for are sent as well.
            method = READ_BIG_ENDIAN_WORDS;
            wire = words;
            consumed = words;
            answerBytes = 2 * words;
        }
    } else if (isBitAreaReadAsWords(*row)) {
        // One 16-bit window per bit address: a few words cover many
        // elements, but the controller must send every word the windows
        // reach, which the converted count alone does not always ask for.
        const int32_t window = slidingWindowWords(count);
        const int32_t asked = hasConvertedWordCount(*row) ? convertedWordCount(count) : count;
        method = READ_SLIDING_WINDOW;
        wire = largerOf(asked, window);
        consumed = window;
        answerBytes = window * wordBytes;
        stored = 2 * count;
    } else if (isWordArea(*row)) {
        const int32_t nbytes = request->elementBits * count / 8;
        const int32_t words = nbytes > 0 ? (nbytes + 1) / 2 : 0;
        if (count > 0 && words == 0) return refusedRead(ERR_ELEMENT_SIZE);
        method = framing.wordMethod;
        // The frame says the count as it always did; only a read whose
        // data needs more words than that (elements wider than 16 bits)
        // asks for them all.
        wire = largerOf(count, words);
        consumed = words;
        answerBytes = words * wordBytes;
        stored = 2 * words;
    } else {
        // The bit-step rows hold no words to read.
        return refusedRead(ERR_DATA_TYPE);
    }

    // A framing that takes every data type sends the others as a word read.
    if (dataType != DATA_BITS && dataType != DATA_WORDS) {
        if (dataType == DATA_RAW) {
            method = READ_RAW_BYTES;
            consumed = wire;
            answerBytes = 2 * wire;
            stored = 2 * wire;
        } else {
            method = READ_UNSUPPORTED_TYPE;
            consumed = 0;
            answerBytes = 0;
            stored = 0;
        }
    }

    if (dataType != DATA_BITS && wire > framing.maxWordCount) return refusedRead(ERR_BAD_COUNT);
    const int32_t dataLength = framing.bitsAsCharacters && dataType == DATA_BITS ? count : wire * wordBytes;
    if (framing.answerHead + dataLength > framing.maxAnswer) return refusedRead(ERR_RESPONSE_TOO_LONG);
    if (stored > REQUEST_DATA_BYTES) return refusedRead(ERR_DATA_TOO_LONG);

    ReadPlan plan{};
    plan.error = ERR_NONE;
    plan.method = method;
    plan.wireCount = static_cast<uint16_t>(wire);
    plan.unitsConsumed = static_cast<uint16_t>(consumed);
    plan.answerDataBytes = static_cast<uint16_t>(answerBytes);
    plan.storedBytes = static_cast<uint16_t>(stored);
    return plan;
}

}  // namespace talven

#endif
