// What a read asks for and what its answer must hold; and, for every count,
// that an answer carrying exactly what the frame asked for decodes into
// every element the host asked for.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture/fake_runtime.h"
#include "framework/driver_request.h"
#include "framework/error_codes.h"
#include "port/port_record.h"
#include "protocol/decoder.h"
#include "protocol/encoder.h"
#include "protocol/framing.h"
#include "protocol/read_plan.h"

namespace {

using talven_test::Bytes;

// Returns the global objects themselves, not copies.
const talven::Framing &framing(bool ascii) { return ascii ? talven::asciiFraming : talven::binaryFraming; }

// In word reads the cases below expect windows for M_WORDS, X, EX, L and CU and plain words for D
// and TP; M appears in bit reads only.
const int32_t D = 32, M = 20, M_WORDS = 6, X = 0, EX = 4, L = 5, CU = 11, TP = 8;

// The memset comes first so that fields not assigned here are 0 and not stack contents. The buffer
// may be null as long as the request is only planned and not decoded.
DriverRequest readRequest(int32_t device, int8_t dataType, int16_t count, int16_t elementBits, void *buffer) {
    DriverRequest request;
    memset(&request, 0, sizeof request);
    request.command = REQ_READ;
    request.device = device;
    request.dataType = dataType;
    request.count = count;
    request.elementBits = elementBits;
    request.address = 0;
    request.buffer = buffer;
    return request;
}

// Four inputs and the framing flag, then the plan expected for them. wireCount is what the frame
// asks for, and unitsConsumed is how much of the answer is used, which can be less.
// answerDataBytes measures that part as received, where a word takes 4 characters in ASCII and 2
// bytes in binary. storedBytes is what lands in the host's buffer: 20 windows over X in ASCII need
// 3 words, 12 characters, and store 40 bytes.
struct PlanCase {
    bool ascii;
    int32_t device;
    int8_t dataType;
    int16_t count;
    int16_t elementBits;
    talven::ReadMethod method;
    uint16_t wireCount;
    uint16_t unitsConsumed;
    uint16_t answerDataBytes;
    uint16_t storedBytes;
};

TEST(ReadPlan, CountsOnTheWireAndInTheAnswer) {
    using namespace talven;
    const bool A = true, B = false;
    // For windows the converted count is 1 + (count + 16) / 17, and the words needed are (count +
    // 30) / 16, at least 2. At 33 both give 3; at 34 the first still gives 3 and the second 4, so
    // 4 goes out. A count of 0 converts to 1, yet nothing of the answer is used.
    const PlanCase cases[] = {
        // Windows over X: the converted count, raised where the windows reach further.
        {B, X, DATA_WORDS, 0, 16, READ_SLIDING_WINDOW, 1, 0, 0, 0},
        {B, X, DATA_WORDS, 1, 16, READ_SLIDING_WINDOW, 2, 2, 4, 2},
        {B, X, DATA_WORDS, 17, 16, READ_SLIDING_WINDOW, 2, 2, 4, 34},
        {B, X, DATA_WORDS, 18, 16, READ_SLIDING_WINDOW, 3, 3, 6, 36},
        {A, X, DATA_WORDS, 20, 16, READ_SLIDING_WINDOW, 3, 3, 12, 40},
        {B, X, DATA_WORDS, 33, 16, READ_SLIDING_WINDOW, 3, 3, 6, 66},
        {B, X, DATA_WORDS, 34, 16, READ_SLIDING_WINDOW, 4, 4, 8, 68},
        {A, L, DATA_WORDS, 50, 16, READ_SLIDING_WINDOW, 5, 5, 20, 100},
        {B, M_WORDS, DATA_WORDS, 51, 16, READ_SLIDING_WINDOW, 5, 5, 10, 102},
        {B, X, DATA_WORDS, 52, 16, READ_SLIDING_WINDOW, 5, 5, 10, 104},
        {B, X, DATA_WORDS, 64, 16, READ_SLIDING_WINDOW, 5, 5, 10, 128},
        {B, X, DATA_WORDS, 66, 16, READ_SLIDING_WINDOW, 6, 6, 12, 132},
        {A, CU, DATA_WORDS, 67, 16, READ_SLIDING_WINDOW, 6, 6, 24, 134},
        {B, X, DATA_WORDS, 68, 16, READ_SLIDING_WINDOW, 6, 6, 12, 136},
        {B, X, DATA_WORDS, 69, 16, READ_SLIDING_WINDOW, 6, 6, 12, 138},
        {B, X, DATA_WORDS, 82, 16, READ_SLIDING_WINDOW, 7, 7, 14, 164},
        {B, X, DATA_WORDS, 83, 16, READ_SLIDING_WINDOW, 7, 7, 14, 166},
        {B, X, DATA_WORDS, 84, 16, READ_SLIDING_WINDOW, 7, 7, 14, 168},
        {A, X, DATA_WORDS, 85, 16, READ_SLIDING_WINDOW, 7, 7, 28, 170},
        {B, X, DATA_WORDS, 86, 16, READ_SLIDING_WINDOW, 7, 7, 14, 172},
        {B, X, DATA_WORDS, 102, 16, READ_SLIDING_WINDOW, 8, 8, 16, 204},
        // EX goes out unconverted, but is answered in windows too.
        {A, EX, DATA_WORDS, 0, 16, READ_SLIDING_WINDOW, 0, 0, 0, 0},
        {A, EX, DATA_WORDS, 1, 16, READ_SLIDING_WINDOW, 2, 2, 8, 2},
        {B, EX, DATA_WORDS, 20, 16, READ_SLIDING_WINDOW, 20, 3, 6, 40},
        // Bit reads: whole words of bits, whatever the element width.
        {B, M, DATA_BITS, 0, 1, READ_BIG_ENDIAN_WORDS, 0, 0, 0, 0},
        {B, M, DATA_BITS, 1, 1, READ_BIG_ENDIAN_WORDS, 1, 1, 2, 2},
        {B, M, DATA_BITS, 20, 1, READ_BIG_ENDIAN_WORDS, 2, 2, 4, 4},
        {B, M, DATA_BITS, 32, 1, READ_BIG_ENDIAN_WORDS, 2, 2, 4, 4},
        {B, X, DATA_BITS, 33, 16, READ_BIG_ENDIAN_WORDS, 3, 3, 6, 6},
        {A, M, DATA_BITS, 5, 1, READ_BIT_CHARACTERS, 5, 5, 5, 2},
        {A, M, DATA_BITS, 20, 1, READ_BIT_CHARACTERS, 20, 20, 20, 4},
        {A, X, DATA_BITS, 16, 0, READ_BIT_CHARACTERS, 16, 16, 16, 2},
        // Word areas: the element width decides the words.
        {A, D, DATA_WORDS, 2, 16, READ_HEX_WORDS, 2, 2, 8, 4},
        {B, D, DATA_WORDS, 2, 16, READ_BIG_ENDIAN_WORDS, 2, 2, 4, 4},
        // Narrower elements: the count goes out as always, the data's words are stored.
        {B, D, DATA_WORDS, 3, 8, READ_BIG_ENDIAN_WORDS, 3, 2, 4, 4},
        {A, D, DATA_WORDS, 4, 8, READ_HEX_WORDS, 4, 2, 8, 4},
        {A, TP, DATA_WORDS, 2, 32, READ_HEX_WORDS, 4, 4, 16, 8},
        {B, D, DATA_WORDS, 17, 1, READ_BIG_ENDIAN_WORDS, 17, 1, 2, 2},
        {B, D, DATA_WORDS, 0, 0, READ_BIG_ENDIAN_WORDS, 0, 0, 0, 0},
        // Binary data type 4: the words the word read asks for, as received.
        {B, D, DATA_RAW, 3, 16, READ_RAW_BYTES, 3, 3, 6, 6},
        {B, X, DATA_RAW, 20, 16, READ_RAW_BYTES, 3, 3, 6, 6},
        {B, X, DATA_RAW, 0, 16, READ_RAW_BYTES, 1, 1, 2, 2},
        // Any other binary data type goes out as a word read and fails on the answer.
        {B, D, 7, 2, 16, READ_UNSUPPORTED_TYPE, 2, 0, 0, 0},
        {B, X, -1, 20, 16, READ_UNSUPPORTED_TYPE, 3, 0, 0, 0},
    };
    for (const PlanCase &c : cases) {
        DriverRequest request = readRequest(c.device, c.dataType, c.count, c.elementBits, nullptr);
        const ReadPlan plan = planRead(&request, framing(c.ascii));
        // The name spells out the inputs, since a failing row could not be told from the others by
        // its numbers alone.
        const std::string name = std::string(c.ascii ? "ascii" : "binary") + " device " + std::to_string(c.device) +
                                 " type " + std::to_string(c.dataType) + " count " + std::to_string(c.count) +
                                 " bits " + std::to_string(c.elementBits);
        EXPECT_EQ(plan.error, ERR_NONE) << name;
        EXPECT_EQ(plan.method, c.method) << name;
        EXPECT_EQ(plan.wireCount, c.wireCount) << name;
        EXPECT_EQ(plan.unitsConsumed, c.unitsConsumed) << name;
        EXPECT_EQ(plan.answerDataBytes, c.answerDataBytes) << name;
        EXPECT_EQ(plan.storedBytes, c.storedBytes) << name;
    }
}

TEST(ReadPlan, ElementWidthsThatGiveNoWordAreRefused) {
    // With a count of 1, 7 bits make 7 / 8 = 0 whole bytes and so no word. A count of 0 is another
    // matter: it passes with width 0 in the table above.
    const int16_t widths[] = {0, -16, 1, 4, 7};
    for (int16_t bits : widths) {
        DriverRequest request = readRequest(D, DATA_WORDS, 1, bits, nullptr);
        EXPECT_EQ(talven::planRead(&request, talven::binaryFraming).error, talven::ERR_ELEMENT_SIZE) << bits;
    }
    // Eight elements of 1 bit fill one byte, which is rounded up to one word, so the same narrow
    // width is accepted here.
    DriverRequest enough = readRequest(D, DATA_WORDS, 8, 1, nullptr);
    EXPECT_EQ(talven::planRead(&enough, talven::asciiFraming).error, talven::ERR_NONE);
}

TEST(ReadPlan, HelperCounts) {
    // The steps come every 17: 17 gives 1 + 33 / 17 = 2, and 18 gives 1 + 34 / 17 = 3.
    const int32_t converted[][2] = {{0, 1}, {1, 2}, {17, 2}, {18, 3}, {34, 3}, {35, 4}, {51, 4}, {52, 5}, {68, 5}};
    for (const auto &row : converted) EXPECT_EQ(talven::convertedWordCount(row[0]), row[1]) << row[0];
    // These steps come every 16, so the two counts drift apart: at 34 this one needs 64 / 16 = 4
    // words where the conversion gives 3. A count of 1 would come to 31 / 16 = 1 but is raised to
    // 2.
    const int32_t windows[][2] = {{0, 0}, {1, 2}, {17, 2}, {18, 3}, {33, 3}, {34, 4}, {49, 4}, {50, 5}, {128, 9}};
    for (const auto &row : windows) EXPECT_EQ(talven::slidingWindowWords(row[0]), row[1]) << row[0];
}

// --- The sweep: frame, answer of exactly what it asked for, decode. ---

uint32_t nextRandom(uint32_t &state) {
    // Unsigned arithmetic wraps, so the sequence is the same on every run and a failing count can
    // be repeated. The low 8 bits are dropped because they repeat after short periods in a
    // generator of this kind.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// The count field as the frame carries it.
int32_t wireCountOf(const Bytes &frame, bool ascii, bool bits) {
    // Binary frames carry the count at a fixed offset, high byte first.
    if (!ascii) return (frame[10] << 8) | frame[11];
    // In ASCII the count is the last field before the two closing bytes: three digits for bits,
    // two for words. stoi reads it as decimal, so "020" is 20 in spite of its leading zero.
    const size_t digits = bits ? 3 : 2;
    const std::string field(frame.end() - 2 - static_cast<long>(digits), frame.end() - 2);
    return std::stoi(field);
}

// What one round trip gave. If status is not 0 the read was never framed and the other members
// keep their zero values, so callers have to look at status first.
struct Sweep {
    int32_t status;
    int32_t wire;
    // The error the decoder left in the request, apart from the encoder's result in status.
    int32_t error;
    std::vector<uint16_t> stored;  // the buffer as words
    bool tailUntouched;
};

// Encodes the read, answers it with exactly the units its count field
// asks for (random bit characters of an ASCII bit read into `characters`,
// random words otherwise into `words`) and decodes the answer.
Sweep runSweep(bool ascii, int32_t device, int8_t dataType, int16_t count, int16_t elementBits,
               std::vector<uint16_t> &words, std::string &characters) {
    // The 64 extra bytes keep a write past the request's own buffer inside the vector, where the
    // 0xEE pattern shows it.
    std::vector<uint8_t> buffer(REQUEST_BUFFER_BYTES + 64, 0xEE);
    DriverRequest request = readRequest(device, dataType, count, elementBits, buffer.data());
    UnitEntry unit{1, 0, static_cast<uint8_t>(ascii ? 1 : 0), 1};
    uint8_t tx[PORT_BUFFER_BYTES];
    uint8_t *cursor = tx;
    Sweep result{};
    // The encoder moves the cursor on as it writes; the frame is what lies between tx and the
    // cursor afterwards.
    result.status = talven::encodeRead(&request, unit, cursor);
    if (result.status != 0) return result;
    const Bytes frame(tx, cursor);
    result.wire = wireCountOf(frame, ascii, dataType == DATA_BITS);

    // The seed comes from the arguments, so each combination gets its own data and gets the same
    // data again on the next run.
    uint32_t state = static_cast<uint32_t>(count * 131 + device * 7 + elementBits);
    Bytes answer;
    if (ascii) {
        answer = talven_test::bytesOf("11OK");
        if (dataType == DATA_BITS) {
            characters.clear();
            for (int32_t i = 0; i < result.wire; ++i) characters += (nextRandom(state) & 1) ? '1' : '0';
            answer.insert(answer.end(), characters.begin(), characters.end());
        }
    } else {
        // The length has to fit one byte: 127 words give 254, while 128 would give 256. This is
        // where the binary limit of 127 in the tests below comes from.
        answer = {0x91, 0x00, 0x00, static_cast<uint8_t>(2 * result.wire)};
    }
    if (!(ascii && dataType == DATA_BITS)) {
        words.clear();
        static const char hex[] = "0123456789ABCDEF";
        for (int32_t w = 0; w < result.wire; ++w) {
            const uint16_t word = static_cast<uint16_t>(nextRandom(state));
            words.push_back(word);
            if (ascii) {
                // Four digits per word, the highest first: 0x12AB goes out as "12AB".
                for (int shift = 12; shift >= 0; shift -= 4)
                    answer.push_back(static_cast<uint8_t>(hex[(word >> shift) & 0xF]));
            } else {
                answer.push_back(static_cast<uint8_t>(word >> 8));
                answer.push_back(static_cast<uint8_t>(word));
            }
        }
    }
    // The answer carries no CR LF, because the decoder gets it as the cutter leaves it, with the
    // terminator already off.
    talven::decodeRead(&request, unit, answer.data(), static_cast<int16_t>(answer.size()));
    result.error = request.error;
    // Planned a second time only to learn how many bytes should have been stored, which splits the
    // buffer into data and tail.
    const talven::ReadPlan plan = talven::planRead(&request, framing(ascii));
    for (size_t i = 0; i + 2 <= plan.storedBytes; i += 2) {
        uint16_t value;
        // Elements are stored in the byte order of the machine, so copying two bytes into a
        // uint16_t gives the value the host would read.
        memcpy(&value, buffer.data() + i, 2);
        result.stored.push_back(value);
    }
    result.tailUntouched = true;
    // One changed byte anywhere behind the data is enough to turn the flag false for good.
    for (size_t i = plan.storedBytes; i < buffer.size(); ++i) result.tailUntouched &= buffer[i] == 0xEE;
    return result;
}

int streamBit(const std::vector<uint16_t> &words, int32_t bit) {
    // Bit 0 is the lowest bit of the first word; bit 17 is bit 1 of the second. A bit beyond the
    // words answered makes at() throw, so a frame that asked for too little fails the test instead
    // of reading stray memory.
    return (words.at(static_cast<size_t>(bit / 16)) >> (bit % 16)) & 1;
}

TEST(ReadPlan, EveryWindowedCountDecodesFromWhatItAskedFor) {
    const int32_t devices[] = {0, 1, 2, 3, 4, 5, 6, 7, 11};
    for (bool ascii : {true, false}) {
        for (int32_t device : devices) {
            for (int16_t count = 0; count <= 128; ++count) {
                std::vector<uint16_t> words;
                std::string unused;
                const Sweep sweep = runSweep(ascii, device, DATA_WORDS, count, 16, words, unused);
                const std::string name = std::string(ascii ? "ascii" : "binary") + " device " + std::to_string(device) +
                                         " count " + std::to_string(count);
                if (sweep.status != 0) {
                    // Only EX, sent unconverted, asks for answers too long to receive.
                    EXPECT_EQ(device, EX) << name;
                    // In ASCII, 54 words would take 4 + 54 * 4 = 220 bytes where 219 is the
                    // longest answer; in binary, 128 words need a length of 256, which one byte
                    // cannot hold.
                    EXPECT_GT(count, ascii ? 53 : 127) << name;
                    continue;
                }
                // The converted count where it covers the windows, more only where it does not.
                const int32_t k = device == EX ? count : 1 + (count + 16) / 17;
                // The last window starts at bit count - 1 and is 16 bits wide, so count + 15 bits
                // are touched; rounded up to words that is (count + 30) / 16.
                const int32_t needed = count == 0 ? 0 : std::max(2, (count + 30) / 16);
                EXPECT_EQ(sweep.wire, std::max(k, needed)) << name;
                ASSERT_EQ(sweep.error, 0) << name;
                for (int32_t i = 0; i < count; ++i) {
                    uint32_t element = 0;
                    // The expected element is put together bit by bit from the words sent,
                    // independently of how the decoder does it: element i is made of bits i to i +
                    // 15, the lowest first.
                    for (int b = 0; b < 16; ++b) element |= static_cast<uint32_t>(streamBit(words, i + b)) << b;
                    ASSERT_EQ(sweep.stored.at(static_cast<size_t>(i)), element) << name << " element " << i;
                }
                EXPECT_TRUE(sweep.tailUntouched) << name;
            }
        }
    }
}

TEST(ReadPlan, EveryBitCountDecodesFromWhatItAskedFor) {
    for (bool ascii : {true, false}) {
        // An ASCII answer spends one character on each bit, so 4 + 215 = 219 fills the longest
        // answer exactly. Binary packs 16 bits in a word and needs only 19 words for 300.
        const int16_t last = ascii ? 215 : 300;
        for (int16_t count = 0; count <= last; ++count) {
            std::vector<uint16_t> words;
            std::string characters;
            const Sweep sweep = runSweep(ascii, M, DATA_BITS, count, 1, words, characters);
            const std::string name = std::string(ascii ? "ascii" : "binary") + " count " + std::to_string(count);
            ASSERT_EQ(sweep.status, 0) << name;
            ASSERT_EQ(sweep.error, 0) << name;
            EXPECT_EQ(sweep.wire, ascii ? count : (count + 15) / 16) << name;
            ASSERT_EQ(sweep.stored.size(), static_cast<size_t>((count + 15) / 16)) << name;
            // The loop runs to the end of the last stored word, past count. The bits there must be
            // 0, although a binary answer carries random ones in that place: after a read of 20
            // bits, bits 20 to 31 have to be cleared.
            for (int32_t i = 0; i < 16 * static_cast<int32_t>(sweep.stored.size()); ++i) {
                int expected = 0;
                if (i < count) expected = ascii ? characters.at(static_cast<size_t>(i)) - '0' : streamBit(words, i);
                ASSERT_EQ((sweep.stored[static_cast<size_t>(i / 16)] >> (i % 16)) & 1, expected)
                    << name << " bit " << i;
            }
            EXPECT_TRUE(sweep.tailUntouched) << name;
        }
    }
}

TEST(ReadPlan, EveryWordAreaCountDecodesFromWhatItAskedFor) {
    // The widths 3 and 24 bring in byte counts that are odd or do not come out even: 3 elements of
    // 24 bits are 9 bytes, hence 5 words.
    const int16_t widths[] = {16, 8, 32, 1, 3, 24};
    for (bool ascii : {true, false}) {
        for (int16_t bits : widths) {
            for (int16_t count = 0; count <= 140; ++count) {
                std::vector<uint16_t> words;
                std::string unused;
                const Sweep sweep = runSweep(ascii, D, DATA_WORDS, count, bits, words, unused);
                const std::string name = std::string(ascii ? "ascii" : "binary") + " bits " + std::to_string(bits) +
                                         " count " + std::to_string(count);
                const int32_t nbytes = bits * count / 8;
                const int32_t expectedWords = (nbytes + 1) / 2;
                // Reached for the narrow widths only: 1 bit up to a count of 7, and 3 bits up to a
                // count of 2, where the data stays below one byte.
                if (count > 0 && expectedWords == 0) {
                    EXPECT_EQ(sweep.status, talven::ERR_ELEMENT_SIZE) << name;
                    continue;
                }
                // The count as the frame always said it, more where the data needs more.
                const int32_t expectedWire = std::max<int32_t>(count, expectedWords);
                // The same limits as for EX above, 53 words in ASCII and 127 in binary. Past them
                // the encoder may refuse with either of two codes, and both are accepted.
                if (expectedWire > (ascii ? 53 : 127)) {
                    EXPECT_TRUE(sweep.status == talven::ERR_RESPONSE_TOO_LONG || sweep.status == talven::ERR_BAD_COUNT)
                        << name;
                    continue;
                }
                ASSERT_EQ(sweep.status, 0) << name;
                EXPECT_EQ(sweep.wire, expectedWire) << name;
                ASSERT_EQ(sweep.error, 0) << name;
                // Narrow elements are answered with more words than they fill; for 4 elements of 8
                // bits only the first 2 of 4 words may be stored, and the rest must not reach the
                // buffer.
                const std::vector<uint16_t> used(words.begin(), words.begin() + expectedWords);
                EXPECT_EQ(sweep.stored, used) << name;
                EXPECT_TRUE(sweep.tailUntouched) << name;
            }
        }
    }
}

}  // namespace
