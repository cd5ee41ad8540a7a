// Answers of both framings into the request's error and buffer.
#include <gtest/gtest.h>

#include "fixture/packed_field.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture/fake_runtime.h"
#include "framework/driver_request.h"
#include "framework/error_codes.h"
#include "port/port_record.h"
#include "protocol/decoder.h"
#include "protocol/encoder.h"

namespace {

using talven_test::Bytes;
using talven_test::bytesOf;

// Feeds controller answers, without their terminator, to decodeRead and decodeWrite and checks the
// resulting error code and the whole request buffer. Four tests are tables of Answer rows: decode
// turns a row into a request and a unit and runs the decoder, and expectDecoded compares the
// outcome with the row. Two more tests generate their rows and work out the expected words bit by
// bit, and the last calls the decoder directly after setUpProbe. The buffer starts out filled with
// SENTINEL, so a byte stored where none is due shows up as a difference.
const uint8_t SENTINEL = 0xEE;
// Device numbers used in the rows. X, L and EX are read as words through windows that slide over a
// bit stream; EX differs in that its answer can carry more words than the windows need, such as
// three words for three windows where X gets two.
const int32_t D = 32, M = 20, X = 0, L = 5, EX = 4, TP = 8;

// One case: what was asked, what came back and what must result. The cpu member is the number the
// unit is set up with, not the one in the frame, so cpu 1 with the text 12OK0001 expects
// ERR_WRONG_CPU.
struct Answer {
    const char *name;
    bool ascii;
    bool write;
    uint8_t cpu;
    int32_t device;
    int8_t dataType;
    int16_t elementBits;
    int16_t count;
    Bytes frame;  // without its terminator, exactly as long as the answer
    int32_t error;
    std::vector<uint16_t> words;  // stored at the start of the buffer; nothing beyond
};

// Keeps the whole buffer, not just the stored words, because the request itself is local to decode
// and the bytes after the words have to be compared as well.
struct Decoded {
    int32_t error;
    std::vector<uint8_t> buffer;
};

// Builds the request as it would stand when its answer arrives, then decodes the row's frame in
// one call. Nothing is sent, so rows may pair a request with an answer that does not fit it.
Decoded decode(const Answer &a) {
    Decoded result;
    result.buffer.assign(REQUEST_BUFFER_BYTES, SENTINEL);
    DriverRequest request;
    // Zeroes the fields that the row does not set, the error among them, so a row expecting error
    // 0 also fails if the decoder sets one needlessly.
    memset(&request, 0, sizeof request);
    request.command = a.write ? REQ_WRITE : REQ_READ;
    request.device = a.device;
    request.dataType = a.dataType;
    request.elementBits = a.elementBits;
    request.count = a.count;
    // Points into the vector, which must not be resized from here until the decoder returns, or
    // the request would write to freed memory.
    request.buffer = result.buffer.data();
    // The third member selects the framing, 1 for ASCII and 0 for binary; the fourth is the cpu
    // number that an ASCII answer is checked against.
    const UnitEntry unit{1, 0, static_cast<uint8_t>(a.ascii ? 1 : 0), a.cpu};
    // A heap copy of exactly the frame's length: a read past it is caught.
    std::vector<uint8_t> frame(a.frame);
    const int16_t length = static_cast<int16_t>(frame.size());
    // The same flag picks both the command and the decoder function, so a row cannot hand a write
    // request to decodeRead.
    a.write ? talven::decodeWrite(&request, unit, frame.data(), length)
            : talven::decodeRead(&request, unit, frame.data(), length);
    result.error = request.error;
    return result;
}

// Compares all REQUEST_BUFFER_BYTES bytes. A row with no words therefore demands an untouched
// buffer, which is how the failure rows check that nothing was stored.
void expectDecoded(const Answer &a) {
    const Decoded result = decode(a);
    EXPECT_EQ(result.error, a.error) << a.name << ": error 0x" << std::hex << result.error;
    std::vector<uint8_t> expected(REQUEST_BUFFER_BYTES, SENTINEL);
    // Copies in the host's byte order, as the buffer holds 16-bit words. The data type 4 rows rely
    // on that order being little-endian: the bytes 12 34 are expected as 0x3412.
    for (size_t i = 0; i < a.words.size(); ++i) memcpy(expected.data() + 2 * i, &a.words[i], 2);
    EXPECT_EQ(result.buffer, expected) << a.name;
}

Bytes text(const std::string &characters) { return bytesOf(characters); }

// Names for the two neighbouring bool columns of a row. Both are plain bool, so the compiler does
// not notice if they are swapped.
const bool ASCII = true, BINARY = false, READ = false, WRITE = true;

TEST(Decoder, AsciiAnswers) {
    using namespace talven;
    // A frame is the character 1, the cpu digit, OK or ER, then data or an error code. Hex digits
    // count in upper case only: a1Fb reads as 0, 1, F, 0 and gives 0x01F0. In bit data the first
    // character is bit 0, so 10110 is 1 + 4 + 8 = 0x000D. The windows over 0x8001 and 0x0001 see
    // set bits at stream positions 0, 15 and 16; moved on by one, 15 and 16 land on bits 14 and
    // 15, giving 0xC000, and by two on bits 13 and 14, giving 0x6000.
    const std::vector<Answer> answers = {
        {"two words", ASCII, READ, 1, D, DATA_WORDS, 16, 2, text("11OK0001ABCD"), 0, {0x0001, 0xABCD}},
        {"lower-case hex counts 0", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11OK00ab"), 0, {0x0000}},
        {"lower-case letters only where they stand",
         ASCII,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         1,
         text("11OKa1Fb"),
         0,
         {0x01F0}},
        {"cpu 3", ASCII, READ, 3, TP, DATA_WORDS, 16, 1, text("13OKFFFF"), 0, {0xFFFF}},
        {"characters after the data are not read",
         ASCII,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         1,
         text("11OK0001FFFF"),
         0,
         {0x0001}},
        {"wrong cpu", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("12OK0001"), ERR_WRONG_CPU, {}},
        {"cpu digits run on", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("111OK0001"), ERR_WRONG_CPU, {}},
        {"no cpu digit", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("1XOK0001"), ERR_WRONG_CPU, {}},
        {"not an answer", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("01OK0001"), ERR_BAD_RESPONSE, {}},
        {"controller busy", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ER0200"), ERR_CONTROLLER + 0x0200, {}},
        {"code and detail", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ER0102"), ERR_CONTROLLER + 0x0102, {}},
        {"hex detail", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ER03A5"), ERR_CONTROLLER + 0x03A5, {}},
        {"code 52", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ER5210"), ERR_CONTROLLER + 0x5210, {}},
        {"lower-case detail counts 0",
         ASCII,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         1,
         text("11ER51ff"),
         ERR_CONTROLLER + 0x5100,
         {}},
        {"code outside the table is the detail",
         ASCII,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         1,
         text("11ER0700"),
         ERR_CONTROLLER + 0x07,
         {}},
        {"code outside the table, nothing after it",
         ASCII,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         1,
         text("11ER99"),
         ERR_CONTROLLER + 0x99,
         {}},
        {"neither OK nor ER", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11NG"), ERR_CONTROLLER, {}},
        {"lower-case ok", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ok0001"), ERR_CONTROLLER, {}},
        {"bit characters, first is bit 0",
         ASCII,
         READ,
         1,
         M,
         DATA_BITS,
         1,
         16,
         text("11OK1000000000000001"),
         0,
         {0x8001}},
        {"bit read of 5 stores its bits", ASCII, READ, 1, M, DATA_BITS, 1, 5, text("11OK10110"), 0, {0x000D}},
        {"bit read of 20", ASCII, READ, 1, 15, DATA_BITS, 1, 20, text("11OK01000000000000001111"), 0, {0x0002, 0x000F}},
        {"sliding window", ASCII, READ, 1, L, DATA_WORDS, 16, 3, text("11OK80010001"), 0, {0x8001, 0xC000, 0x6000}},
        {"sliding window of 17 reads its second word to the top",
         ASCII,
         READ,
         1,
         X,
         DATA_WORDS,
         16,
         17,
         text("11OK00008001"),
         0,
         {0x0000, 0x8000, 0x4000, 0x2000, 0x1000, 0x0800, 0x0400, 0x0200, 0x0100, 0x0080, 0x0040, 0x0020, 0x0010,
          0x0008, 0x0004, 0x0002, 0x8001}},
        {"probe word", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11OK1234"), 0, {0x1234}},
        {"read of count 0 stores nothing", ASCII, READ, 1, D, DATA_WORDS, 16, 0, text("11OK"), 0, {}},
        {"write acknowledged", ASCII, WRITE, 1, D, DATA_WORDS, 16, 2, text("11OK"), 0, {}},
        {"write refused", ASCII, WRITE, 1, D, DATA_WORDS, 16, 2, text("11ER0400"), ERR_CONTROLLER + 0x0400, {}},
        {"write answered for another cpu", ASCII, WRITE, 2, D, DATA_WORDS, 16, 2, text("11OK"), ERR_WRONG_CPU, {}},
    };
    for (const Answer &a : answers) expectDecoded(a);
}

TEST(Decoder, BinaryAnswers) {
    using namespace talven;
    // Byte 0 carries the answer flag in bit 7, byte 1 the end code, and data or the error detail
    // starts at byte 4. Words arrive high byte first, so A5 F6 is 0xA5F6, and a bit read of 5
    // keeps its low five bits, 0x0016. End code 05 with detail 20 adds 0x0520. For end code 07,
    // which is outside the table, the detail 20 alone is added, whereas the ASCII form adds the
    // code 07 itself.
    const std::vector<Answer> answers = {
        {"two words",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         0,
         {0x1234, 0xABCD}},
        {"only bit 7 of the command is examined",
         BINARY,
         READ,
         4,
         D,
         DATA_WORDS,
         16,
         1,
         {0x80, 0x00, 0x77, 0x02, 0x00, 0x01},
         0,
         {0x0001}},
        {"bit 7 clear",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x11, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         ERR_BAD_RESPONSE,
         {}},
        {"error with detail",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x91, 0x05, 0x00, 0x01, 0x20},
         ERR_CONTROLLER + 0x0520,
         {}},
        {"end code outside the table",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x91, 0x07, 0x00, 0x01, 0x20},
         ERR_CONTROLLER + 0x20,
         {}},
        {"controller busy",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x91, 0x02, 0x00, 0x01, 0x00},
         ERR_CONTROLLER + 0x0200,
         {}},
        {"bit read of 20: bits past the count are 0",
         BINARY,
         READ,
         1,
         M,
         DATA_BITS,
         1,
         20,
         {0x91, 0x00, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF},
         0,
         {0xFFFF, 0x000F}},
        {"bit read of 5", BINARY, READ, 1, M, DATA_BITS, 1, 5, {0x91, 0x00, 0x00, 0x02, 0xA5, 0xF6}, 0, {0x0016}},
        {"bit read of 32 keeps every bit",
         BINARY,
         READ,
         1,
         16,
         DATA_BITS,
         1,
         32,
         {0x91, 0x00, 0x00, 0x04, 0x80, 0x01, 0xFF, 0xFE},
         0,
         {0x8001, 0xFFFE}},
        {"sliding window",
         BINARY,
         READ,
         1,
         X,
         DATA_WORDS,
         16,
         3,
         {0x91, 0x00, 0x00, 0x04, 0x80, 0x01, 0x00, 0x01},
         0,
         {0x8001, 0xC000, 0x6000}},
        {"EX windows take the first words of a longer answer",
         BINARY,
         READ,
         1,
         EX,
         DATA_WORDS,
         16,
         3,
         {0x91, 0x00, 0x00, 0x06, 0x80, 0x01, 0x00, 0x01, 0xFF, 0xFF},
         0,
         {0x8001, 0xC000, 0x6000}},
        {"data type 4 keeps the bytes as received",
         BINARY,
         READ,
         1,
         D,
         DATA_RAW,
         16,
         2,
         {0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         0,
         {0x3412, 0xCDAB}},
        {"data type 4 of a bit area",
         BINARY,
         READ,
         1,
         X,
         DATA_RAW,
         16,
         1,
         {0x91, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04},
         0,
         {0x0201, 0x0403}},
        {"another data type fails after the exchange",
         BINARY,
         READ,
         1,
         D,
         7,
         16,
         2,
         {0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         ERR_DATA_TYPE,
         {}},
        {"the controller's error comes first",
         BINARY,
         READ,
         1,
         D,
         7,
         16,
         2,
         {0x91, 0x05, 0x00, 0x01, 0x20},
         ERR_CONTROLLER + 0x0520,
         {}},
        {"probe word", BINARY, READ, 2, D, DATA_WORDS, 16, 1, {0x91, 0x00, 0x00, 0x02, 0x56, 0x78}, 0, {0x5678}},
        {"write acknowledged", BINARY, WRITE, 1, TP, DATA_WORDS, 16, 2, {0x92, 0x00, 0x00, 0x00}, 0, {}},
        {"write refused",
         BINARY,
         WRITE,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x92, 0x04, 0x00, 0x01, 0x00},
         ERR_CONTROLLER + 0x0400,
         {}},
        {"write answer with bit 7 clear",
         BINARY,
         WRITE,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x12, 0x00, 0x00, 0x00},
         ERR_BAD_RESPONSE,
         {}},
    };
    for (const Answer &a : answers) expectDecoded(a);
}

// Too short for what its form requires: nothing is stored, nothing is read
// past the frame.
TEST(Decoder, ShortAnswersFailAndStoreNothing) {
    using namespace talven;
    // The length needed depends on the request as well as on the frame. Windows take count + 15
    // stream bits: 34 of them need 49 bits, one more than the three words supplied hold. The ASCII
    // error 02 needs two detail characters and fails without them, while 99 in the table of ASCII
    // answers is outside the code table and is accepted alone.
    const std::vector<Answer> answers = {
        {"ascii error without code", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ER"), ERR_BAD_RESPONSE, {}},
        {"ascii error with half a code", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ER0"), ERR_BAD_RESPONSE, {}},
        {"ascii error without detail", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11ER02"), ERR_BAD_RESPONSE, {}},
        {"ascii error with half a detail",
         ASCII,
         WRITE,
         1,
         D,
         DATA_WORDS,
         16,
         1,
         text("11ER020"),
         ERR_BAD_RESPONSE,
         {}},
        {"ascii end marker cut", ASCII, WRITE, 1, D, DATA_WORDS, 16, 1, text("11O"), ERR_BAD_RESPONSE, {}},
        {"ascii words one character short",
         ASCII,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         text("11OK0001ABC"),
         ERR_BAD_RESPONSE,
         {}},
        {"ascii no data at all", ASCII, READ, 1, D, DATA_WORDS, 16, 1, text("11OK"), ERR_BAD_RESPONSE, {}},
        {"ascii bits one short", ASCII, READ, 1, M, DATA_BITS, 1, 5, text("11OK1011"), ERR_BAD_RESPONSE, {}},
        {"ascii window one word short", ASCII, READ, 1, L, DATA_WORDS, 16, 3, text("11OK8001"), ERR_BAD_RESPONSE, {}},
        {"ascii window of 34 from the converted count",
         ASCII,
         READ,
         1,
         X,
         DATA_WORDS,
         16,
         34,
         text("11OK000100020003"),
         ERR_BAD_RESPONSE,
         {}},
        {"binary error without detail",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         1,
         {0x91, 0x05, 0x00, 0x00},
         ERR_BAD_RESPONSE,
         {}},
        {"binary head cut", BINARY, WRITE, 1, D, DATA_WORDS, 16, 1, {0x92, 0x00, 0x00}, ERR_BAD_RESPONSE, {}},
        {"binary words one byte short",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         16,
         2,
         {0x91, 0x00, 0x00, 0x03, 0x12, 0x34, 0xAB},
         ERR_BAD_RESPONSE,
         {}},
        {"binary bit read of 20 with one word",
         BINARY,
         READ,
         1,
         M,
         DATA_BITS,
         1,
         20,
         {0x91, 0x00, 0x00, 0x02, 0xFF, 0xFF},
         ERR_BAD_RESPONSE,
         {}},
        {"binary window of 1 needs two words",
         BINARY,
         READ,
         1,
         EX,
         DATA_WORDS,
         16,
         1,
         {0x91, 0x00, 0x00, 0x02, 0x80, 0x01},
         ERR_BAD_RESPONSE,
         {}},
        {"binary data type 4 short",
         BINARY,
         READ,
         1,
         D,
         DATA_RAW,
         16,
         2,
         {0x91, 0x00, 0x00, 0x02, 0x12, 0x34},
         ERR_BAD_RESPONSE,
         {}},
    };
    for (const Answer &a : answers) expectDecoded(a);
}

// A request that could not have been sent as it stands fails on its answer
// with the same error, storing nothing.
TEST(Decoder, ReadsRefusedBeforeSendingFailOnTheAnswerToo) {
    using namespace talven;
    // These checks come before the answer's length is judged: 200 windows with a single word of
    // data must give ERR_DATA_TOO_LONG, not ERR_BAD_RESPONSE. The frames themselves are
    // well-formed acknowledgements, so the error can come only from the request.
    const std::vector<Answer> answers = {
        {"word read of a bit-step row", ASCII, READ, 1, 15, DATA_WORDS, 16, 1, text("11OK0001"), ERR_DATA_TYPE, {}},
        {"binary word read of a bit-step row",
         BINARY,
         READ,
         1,
         22,
         DATA_WORDS,
         16,
         1,
         {0x91, 0x00, 0x00, 0x02, 0x00, 0x01},
         ERR_DATA_TYPE,
         {}},
        {"device with no row", ASCII, READ, 1, 23, DATA_WORDS, 16, 1, text("11OK0001"), ERR_BAD_DEVICE, {}},
        {"element width of 0",
         BINARY,
         READ,
         1,
         D,
         DATA_WORDS,
         0,
         1,
         {0x91, 0x00, 0x00, 0x02, 0x00, 0x01},
         ERR_ELEMENT_SIZE,
         {}},
        {"windows beyond the buffer",
         BINARY,
         READ,
         1,
         X,
         DATA_WORDS,
         16,
         200,
         {0x91, 0x00, 0x00, 0x02, 0x00, 0x01},
         ERR_DATA_TOO_LONG,
         {}},
        {"negative count", ASCII, READ, 1, D, DATA_WORDS, 16, -1, text("11OK0001"), ERR_BAD_COUNT, {}},
    };
    for (const Answer &a : answers) expectDecoded(a);
}

// ASCII bit reads of every length up to three words: "0" and "1" runs,
// and runs with a garbled character at every position of a word, each
// against its character's distance from "0" times 2^k, kept to 16 bits.
TEST(Decoder, BitCharactersOfEveryLengthAndGarbledOnes) {
    using namespace talven;
    // Distances from the character 0 are 2, -1, 17 and 207. They cover a value too large for one
    // bit, a negative one, a letter and a byte that is negative where char is signed.
    const char garbled[] = {'2', '/', 'A', '\xFF'};
    // A fixed seed, carried on from case to case, gives the same characters in every run, so a
    // failure can be repeated.
    uint32_t state = 0x2545F491u;
    for (int16_t count = 1; count <= 48; ++count) {
        // The value -1 matches no position and gives a run of clean characters; the other values
        // garble one position each.
        for (int32_t bad = -1; bad < count; ++bad) {
            std::string characters;
            for (int32_t i = 0; i < count; ++i) {
                state = state * 1664525u + 1013904223u;
                // Takes its choices from the upper bits of the state, because the low bits of a
                // generator modulo 2^32 repeat after very few steps.
                characters += i == bad ? garbled[(state >> 20) % 4] : static_cast<char>('0' + ((state >> 24) & 1u));
            }
            // Rounds up to whole words: 16 characters fill one word, 17 need two.
            std::vector<uint16_t> words(static_cast<size_t>((count + 15) / 16), 0);
            for (int32_t i = 0; i < count; ++i) {
                const uint32_t distance =
                    static_cast<uint32_t>(static_cast<uint8_t>(characters[static_cast<size_t>(i)]) - '0');
                uint16_t &word = words[static_cast<size_t>(i / 16)];
                // Adds instead of combining with OR, because a garbled character carries into
                // higher bits: a 2 at bit 3 is worth 16, and with a 1 at bit 4 the sum is 32. A
                // carry out of bit 15 is dropped and does not reach the next word.
                word = static_cast<uint16_t>(word + (distance << (i % 16)));
            }
            // Answer stores only a pointer to the name, so the string needs a variable that
            // outlives the expectDecoded call.
            const std::string name = "bit characters " + characters;
            expectDecoded({name.c_str(), ASCII, READ, 1, M, DATA_BITS, 1, count, text("11OK" + characters), 0, words});
        }
    }
}

// Every window length against the bit stream itself: element i is the 16
// bits from stream bit i, over as many answer words as the read asks for
// (an EX read asks for at least its count), in both framings. The answer is
// a heap copy of exactly its length, so a word read past it is caught.
TEST(Decoder, SlidingWindowsOfEveryLengthFollowTheBitStream) {
    using namespace talven;
    for (const bool ascii : {ASCII, BINARY}) {
        for (int16_t count = 1; count <= 50; ++count) {
            // The larger of both counts, as an EX read needs. One window still asks for two words,
            // while 50 windows ask for 50 although their bits end in the fifth word.
            const int32_t wire = count > slidingWindowWords(count) ? count : slidingWindowWords(count);
            std::vector<uint16_t> stream;
            // Seeded from the count alone, so both framings of one length carry the same stream
            // and must give the same elements.
            uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(count);
            for (int32_t w = 0; w < wire; ++w) {
                state = state * 1664525u + 1013904223u;
                stream.push_back(static_cast<uint16_t>(state >> 16));
            }
            Bytes frame;
            if (ascii) {
                std::string answer = "11OK";
                // Four hex digits and the terminator. The format prints upper case, which matters
                // because the decoder counts lower-case digits as 0.
                char digits[5];
                for (const uint16_t word : stream) {
                    snprintf(digits, sizeof digits, "%04X", word);
                    answer += digits;
                }
                frame = text(answer);
            } else {
                // The last head byte is the number of data bytes. It fits one byte here, as 50
                // words make 100; beyond 127 words the cast would cut it.
                frame = {0x91, 0x00, 0x00, static_cast<uint8_t>(2 * wire)};
                for (const uint16_t word : stream) {
                    frame.push_back(static_cast<uint8_t>(word >> 8));
                    frame.push_back(static_cast<uint8_t>(word));
                }
            }
            std::vector<uint16_t> elements;
            // The plain definition of a window, one bit at a time, kept apart from whatever method
            // the decoder uses. For element 20, bit 0 is stream bit 20, which is bit 4 of word 1.
            // The highest bit touched is 49 + 15 = 64, inside the words generated.
            for (int32_t i = 0; i < count; ++i) {
                uint16_t element = 0;
                for (int32_t b = 0; b < 16; ++b) {
                    const int32_t bit = i + b;
                    const uint32_t value = (stream[static_cast<size_t>(bit / 16)] >> (bit % 16)) & 1u;
                    // The shift binds tighter than the OR, so the bit is moved to position b
                    // before it is merged.
                    element = static_cast<uint16_t>(element | value << b);
                }
                elements.push_back(element);
            }
            const std::string name = std::string(ascii ? "ascii" : "binary") + " window of " + std::to_string(count);
            expectDecoded({name.c_str(), ascii, READ, 1, EX, DATA_WORDS, 16, count, frame, 0, elements});
        }
    }
}

// The probe is decoded like any read of one word of D, whatever the
// request carried before it was turned into a probe.
TEST(Decoder, ProbeAnswerLandsInTheFirstWord) {
    // Sets device, count and type to values that do not suit a one-word answer. Had setUpProbe
    // left them, the four characters after OK would be too few for 40 bits and the decoder would
    // report a bad response.
    std::vector<uint8_t> buffer(REQUEST_BUFFER_BYTES, SENTINEL);
    DriverRequest request;
    memset(&request, 0, sizeof request);
    request.command = REQ_OPEN_UNIT;
    request.device = 15;
    request.count = 40;
    request.dataType = DATA_BITS;
    request.buffer = buffer.data();
    talven::setUpProbe(&request);
    // ASCII framing with cpu 2, which is why the answer starts with 12.
    const UnitEntry unit{1, 0, 1, 2};
    const Bytes answer = bytesOf("12OKBEEF");
    talven::decodeRead(&request, unit, answer.data(), static_cast<int16_t>(answer.size()));
    EXPECT_EQ(FIELD(request.error), 0);
    uint16_t word;
    memcpy(&word, buffer.data(), 2);
    EXPECT_EQ(word, 0xBEEF);
    // The byte after the word is still the sentinel, so exactly one word was stored.
    EXPECT_EQ(buffer[2], SENTINEL);
}

}  // namespace
