#include "protocol/read_plan.h"

#include "framework/error_codes.h"
#include "protocol/device_table.h"
#include "protocol/frame_rules.h"

namespace talven {

namespace {

// Characters (ASCII) or bytes (binary) one 16-bit word takes in an answer.
int32_t wordSize(bool asciiFraming) { return asciiFraming ? 4 : 2; }

int32_t larger(int32_t a, int32_t b) { return a > b ? a : b; }

ReadPlan refused(int32_t error) {
    ReadPlan plan{};
    plan.error = error;
    plan.method = READ_UNSUPPORTED_TYPE;
    return plan;
}

// The answer head ("1", CPU, "OK" or the four binary bytes) comes before
// the data in both framings.
enum { ANSWER_HEAD = 4 };

}  // namespace

int32_t convertedWordCount(int32_t count) {
    if (count <= 0) return 1;
    return 1 + (count + 16) / 17;
}

int32_t slidingWindowWords(int32_t count) {
    if (count <= 0) return 0;
    return larger(2, (count + 30) / 16);
}

ReadPlan planRead(const DriverRequest *request, bool asciiFraming) {
    const int32_t device = request->device;
    const int32_t count = request->count;
    const int32_t dataType = request->dataType;
    if (deviceEntry(device) == nullptr) return refused(ERR_BAD_DEVICE);
    if (count < 0) return refused(ERR_BAD_COUNT);
    if (asciiFraming) {
        const int32_t fields = checkAsciiFields(request);
        if (fields != ERR_NONE) return refused(fields);
    }

    const int32_t wordBytes = wordSize(asciiFraming);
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
        if (asciiFraming) {
            if (!asciiCountFits(count, true)) return refused(ERR_BAD_COUNT);
            method = READ_BIT_CHARACTERS;
            wire = count;
            consumed = count;
            answerBytes = count;
        } else {
            // The binary read is a word read from the bit's wire address:
            // a bit area answers the bits from there, a word area the
            // words at that number, which are not the bits asked for.
            if (isWordArea(device)) return refused(ERR_DATA_TYPE);
            // Rounded up, so the last bits asked for are sent as well.
            method = READ_BIG_ENDIAN_WORDS;
            wire = words;
            consumed = words;
            answerBytes = 2 * words;
        }
    } else if (isBitAreaReadAsWords(device)) {
        // One 16-bit window per bit address: a few words cover many
        // elements, but the controller must send every word the windows
        // reach, which the converted count alone does not always ask for.
        const int32_t window = slidingWindowWords(count);
        const int32_t asked = hasConvertedWordCount(device) ? convertedWordCount(count) : count;
        method = READ_SLIDING_WINDOW;
        wire = larger(asked, window);
        consumed = window;
        answerBytes = window * wordBytes;
        stored = 2 * count;
    } else if (isWordArea(device)) {
        const int32_t nbytes = request->elementBits * count / 8;
        const int32_t words = nbytes > 0 ? (nbytes + 1) / 2 : 0;
        if (count > 0 && words == 0) return refused(ERR_ELEMENT_SIZE);
        method = asciiFraming ? READ_HEX_WORDS : READ_BIG_ENDIAN_WORDS;
        // The frame says the count as it always did; only a read whose
        // data needs more words than that (elements wider than 16 bits)
        // asks for them all.
        wire = larger(count, words);
        consumed = words;
        answerBytes = words * wordBytes;
        stored = 2 * words;
    } else {
        // The bit-step rows hold no words to read.
        return refused(ERR_DATA_TYPE);
    }

    // The binary framing sends every other data type as a word read.
    if (!asciiFraming && dataType != DATA_BITS && dataType != DATA_WORDS) {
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

    if (asciiFraming && dataType != DATA_BITS && !asciiCountFits(wire, false)) return refused(ERR_BAD_COUNT);
    const int32_t answerLength = ANSWER_HEAD + (asciiFraming && dataType == DATA_BITS ? count : wire * wordBytes);
    if (answerLength > (asciiFraming ? MAX_ASCII_ANSWER : MAX_BINARY_ANSWER)) return refused(ERR_RESPONSE_TOO_LONG);
    if (stored > REQUEST_DATA_BYTES) return refused(ERR_DATA_TOO_LONG);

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
