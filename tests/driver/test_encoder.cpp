// Command frames, byte for byte, and the requests refused before anything
// is written.
#include <gtest/gtest.h>

#include "fixture/packed_field.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture/fake_runtime.h"
#include "framework/driver_request.h"
#include "framework/error_codes.h"
#include "port/port_record.h"
#include "protocol/digit_writers.h"
#include "protocol/encoder.h"

namespace {

using talven_test::Bytes;
using talven_test::bytesOf;
using talven_test::hexOf;

// Runs the encoder on tables of requests and compares status and bytes with worked results. A
// Frame goes through encode, which builds the request and unit entry, calls encodeRead or
// encodeWrite on a transmit buffer prefilled with a sentinel, and returns an Encoded that tells
// what was written and where. Accepted requests are checked for content and length, refused ones
// for their status and an untouched buffer. Limits are tested from both sides, with the largest
// count that fits and the first that does not. The digit writers and the probe set-up are also
// tested directly.
enum Operation { READ, WRITE, PROBE };

// One request together with the frame it must give. Data shorter than the request buffer is filled
// up with zeros by encode, so rows may leave it empty.
struct Frame {
    const char *name;
    Operation operation;
    bool ascii;
    uint8_t cpu;
    int8_t dataType;
    int32_t device;
    int32_t address;
    int16_t count;
    Bytes data;  // the request's buffer
    Bytes expected;
};

// A transmit buffer with room past its 270 bytes, so a frame that runs
// over shows in the sentinel bytes.
struct Encoded {
    int32_t status;
    Bytes frame;
    bool overran;
    bool untouched;  // nothing written at all
};

// A stray byte that happens to equal this value cannot be told from an unwritten one, so both
// buffer checks depend on frames not producing it where it matters.
const uint8_t SENTINEL = 0xEE;

// Builds the request from the case, encodes it and measures the result. The status alone does not
// tell whether a refused request left bytes behind, hence the two flags.
Encoded encode(const Frame &c) {
    // Sized like the host's buffer. The copy below has no bound of its own, so a case's data must
    // not be longer than this.
    std::vector<uint8_t> buffer(REQUEST_BUFFER_BYTES, 0);
    std::copy(c.data.begin(), c.data.end(), buffer.begin());
    DriverRequest request;
    // Fields that the case does not set are zero, which keeps the results repeatable.
    memset(&request, 0, sizeof request);
    request.command = c.operation == WRITE ? REQ_WRITE : c.operation == PROBE ? REQ_OPEN_UNIT : REQ_READ;
    request.dataType = c.dataType;
    // Bits have one bit per element; the other data types, raw data and the invalid -1 included,
    // are given 16 here.
    request.elementBits = c.dataType == DATA_BITS ? 1 : 16;
    request.device = c.device;
    request.address = c.address;
    request.count = c.count;
    request.buffer = buffer.data();
    // Has to follow the assignments above, because it overwrites device, address, count and data
    // type. The probe rows start from device 15, address 77, count 9 and still come out as one
    // word of D at address 1.
    if (c.operation == PROBE) talven::setUpProbe(&request);
    UnitEntry unit{1, 0, static_cast<uint8_t>(c.ascii ? 1 : 0), c.cpu};

    // The 64 bytes past the port buffer take a moderate overrun, so that it shows in a check
    // instead of damaging other memory.
    std::vector<uint8_t> tx(PORT_BUFFER_BYTES + 64, SENTINEL);
    uint8_t *cursor = tx.data();
    Encoded result;
    result.status =
        c.operation == WRITE ? talven::encodeWrite(&request, unit, cursor) : talven::encodeRead(&request, unit, cursor);
    // The encoder moves the cursor past what it writes, so the frame is everything between the
    // start and the cursor. If the cursor has not moved, the frame is empty.
    result.frame.assign(tx.data(), cursor);
    result.overran = false;
    // Starts at the first byte past the port buffer; a single changed byte is enough to set the
    // flag.
    for (size_t i = PORT_BUFFER_BYTES; i < tx.size(); ++i) result.overran |= tx[i] != SENTINEL;
    result.untouched = true;
    // Covers the whole buffer and not just the part before the cursor, so bytes written without
    // moving the cursor are caught too.
    for (uint8_t byte : tx) result.untouched &= byte == SENTINEL;
    return result;
}

Bytes text(const std::string &characters) { return bytesOf(characters); }

// Device numbers as the request carries them; neither frame format sends them as they are. Number
// 32 goes out as the letter D in ASCII and as 0x0004 in binary, number 20 as M and 0x000D, number
// 0 as X and 0x0018.
const int32_t D = 32, M = 20, X = 0, EX = 4, TS = 10, CS = 14, TP = 8, TI = 9, CP = 12, CI = 13, TU = 7;

// Every worked frame, and the edge cases with a frame.
const std::vector<Frame> frames = {
    {"ascii word read", READ, true, 1, DATA_WORDS, D, 100, 2, {}, text("01WRDD00100,02\r\n")},
    {"ascii word write",
     WRITE,
     true,
     1,
     DATA_WORDS,
     D,
     100,
     2,
     {0x34, 0x12, 0xCD, 0xAB},
     text("01WWRD00100,02,1234ABCD\r\n")},
    {"ascii bit read cpu 2", READ, true, 2, DATA_BITS, M, 0, 16, {}, text("02BRDM00001,016\r\n")},
    {"ascii bit write", WRITE, true, 1, DATA_BITS, M, 9, 3, {0x05}, text("01BWRM00010,003,101\r\n")},
    {"ascii word read of X, converted count", READ, true, 1, DATA_WORDS, X, 0x201, 20, {}, text("01WRDX00101,03\r\n")},
    {"ascii probe", PROBE, true, 1, DATA_BITS, 15, 77, 9, {}, text("01WRDD00001,01\r\n")},
    {"binary word read",
     READ,
     false,
     1,
     DATA_WORDS,
     D,
     100,
     2,
     {},
     {0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02}},
    {"binary word write",
     WRITE,
     false,
     1,
     DATA_WORDS,
     D,
     100,
     2,
     {0x34, 0x12, 0xCD, 0xAB},
     {0x12, 0x01, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD}},
    {"binary bit read of 32",
     READ,
     false,
     1,
     DATA_BITS,
     M,
     0,
     32,
     {},
     {0x11, 0x01, 0x00, 0x08, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}},
    {"binary bit write",
     WRITE,
     false,
     1,
     DATA_BITS,
     M,
     9,
     3,
     {0x05},
     {0x02, 0x01, 0x00, 0x0B, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x03, 0x01, 0x00, 0x01}},
    {"binary probe",
     PROBE,
     false,
     1,
     DATA_BITS,
     15,
     77,
     9,
     {},
     {0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}},
    // Bit order: element i is bit i mod 8 of byte i div 8.
    {"ascii bit write of 10",
     WRITE,
     true,
     1,
     DATA_BITS,
     M,
     0,
     10,
     {0xA5, 0x03},
     text("01BWRM00001,010,1010010111\r\n")},
    {"binary bit write of 10", WRITE, false, 1, DATA_BITS, M, 0, 10, {0xA5, 0x03}, {0x02, 0x01, 0x00, 0x12, 0x00, 0x0D,
                                                                                    0x00, 0x00, 0x00, 0x01, 0x00, 0x0A,
                                                                                    0x01, 0x00, 0x01, 0x00, 0x00, 0x01,
                                                                                    0x00, 0x01, 0x01, 0x01}},
    {"EX is sent unconverted, two-letter mnemonic",
     READ,
     true,
     1,
     DATA_WORDS,
     EX,
     100,
     20,
     {},
     text("01WRDEX00100,20\r\n")},
    {"X count 17 asks for 2", READ, true, 1, DATA_WORDS, X, 0, 17, {}, text("01WRDX00000,02\r\n")},
    {"X count 18 asks for 3", READ, true, 1, DATA_WORDS, X, 0, 18, {}, text("01WRDX00000,03\r\n")},
    {"X count 64 asks for 5", READ, true, 1, DATA_WORDS, X, 0, 64, {}, text("01WRDX00000,05\r\n")},
    {"binary X count 34 asks for the 4 words its windows take",
     READ,
     false,
     1,
     DATA_WORDS,
     X,
     0,
     34,
     {},
     {0x11, 0x01, 0x00, 0x08, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}},
    {"binary word write to D may be negative",
     WRITE,
     false,
     1,
     DATA_WORDS,
     D,
     0,
     2,
     {0x05, 0x00, 0x00, 0x80},
     {0x12, 0x01, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x80, 0x00}},
    {"ascii write to TS is sent", WRITE, true, 1, DATA_WORDS, TS, 5, 1, {0xFF, 0xFF}, text("01WWRTS00005,01,FFFF\r\n")},
    {"ascii negative write to TP is sent",
     WRITE,
     true,
     1,
     DATA_WORDS,
     TP,
     5,
     1,
     {0x00, 0x80},
     text("01WWRTP00005,01,8000\r\n")},
    {"binary bit read of 20 asks for 2 words",
     READ,
     false,
     1,
     DATA_BITS,
     M,
     0,
     20,
     {},
     {0x11, 0x01, 0x00, 0x08, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}},
    {"ascii write of count 0", WRITE, true, 1, DATA_WORDS, D, 100, 0, {}, text("01WWRD00100,00,\r\n")},
    {"binary write of count 0",
     WRITE,
     false,
     1,
     DATA_WORDS,
     D,
     100,
     0,
     {},
     {0x12, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00}},
    {"ascii read of count 0", READ, true, 1, DATA_WORDS, D, 100, 0, {}, text("01WRDD00100,00\r\n")},
    {"binary data type 4 read goes as a word read",
     READ,
     false,
     1,
     DATA_RAW,
     D,
     100,
     2,
     {},
     {0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02}},
    {"binary data type 4 write goes as a word write",
     WRITE,
     false,
     3,
     DATA_RAW,
     D,
     100,
     1,
     {0x34, 0x12},
     {0x12, 0x03, 0x00, 0x0A, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x01, 0x12, 0x34}},
    {"binary address is sent in 32 bits",
     READ,
     false,
     4,
     DATA_WORDS,
     D,
     0x01020304,
     1,
     {},
     {0x11, 0x04, 0x00, 0x08, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01}},
    {"ascii largest address", READ, true, 4, DATA_WORDS, D, 99999, 1, {}, text("04WRDD99999,01\r\n")},
};

// How the rows are worked out: request data is low byte first, so 34 12 is sent as 1234. Bit
// addresses go out one higher, M 9 as 00010. In binary, bytes 2 and 3 hold the length of what
// follows them: 8 for a read, 8 + 3 = 11 for a write of three bits. Binary bit reads ask for whole
// words, 20 bits giving 2. Word elements of X are 16-bit windows, each starting one bit after the
// last, so n of them span n + 15 bits: 17 span 32 bits or 2 words, 18 span 33 and need 3.
TEST(Encoder, WritesEveryFrameByteForByte) {
    for (const Frame &c : frames) {
        const Encoded result = encode(c);
        EXPECT_EQ(result.status, talven::ERR_NONE) << c.name;
        // Compared as hex text, so a mismatch prints both frames in readable form, control
        // characters included.
        EXPECT_EQ(hexOf(result.frame), hexOf(c.expected)) << c.name;
        EXPECT_FALSE(result.overran) << c.name;
    }
}

// Derives the length from a formula instead of listing frames. An ASCII word read has 2 CPU
// digits, 3 command letters, 5 address digits, a comma, 2 count digits and CR LF, which makes 15
// plus the mnemonic. Bit commands have a third count digit, and writes a second comma before the
// data.
TEST(Encoder, FrameLengthsFollowMnemonicAndCount) {
    struct Length {
        Operation operation;
        bool ascii;
        int8_t dataType;
        int base;        // length with count 0 and no mnemonic
        int perElement;  // bytes each element adds
        bool mnemonic;   // the mnemonic's characters count
        bool countFree;  // a read: the count does not change the length
    };
    const Length rules[] = {
        {READ, true, DATA_BITS, 16, 0, true, true},     {READ, true, DATA_WORDS, 15, 0, true, true},
        {WRITE, true, DATA_WORDS, 16, 4, true, false},  {WRITE, true, DATA_BITS, 17, 1, true, false},
        {READ, false, DATA_WORDS, 12, 0, false, true},  {WRITE, false, DATA_WORDS, 12, 2, false, false},
        {WRITE, false, DATA_BITS, 12, 1, false, false},
    };
    // "D" and "B" have one letter, "TP" and "TI" two.
    const int32_t devices[] = {D, 33, TP, TI};
    // The largest count stays within the limits: 50 words to TP make 16 + 2 + 200 = 218 bytes of
    // the 270, and an ASCII word read may ask for up to 53.
    const int16_t counts[] = {0, 1, 7, 16, 50};
    for (const Length &rule : rules) {
        for (int32_t device : devices) {
            for (int16_t count : counts) {
                // 100 zero bytes are just enough for 50 words. Zeros also keep the binary word
                // writes to TP and TI from being refused as negative.
                Frame c{"length", rule.operation, rule.ascii, 1, rule.dataType, device, 3, count, Bytes(100, 0), {}};
                const Encoded result = encode(c);
                // Matters for ASCII rules only; binary frames have a device code of fixed width,
                // so their length is the same for D and TP.
                const int m = (device == TP || device == TI) ? 2 : 1;
                const int expected = rule.base + (rule.mnemonic ? m : 0) + rule.perElement * count;
                EXPECT_EQ(result.status, 0) << device << " count " << count;
                EXPECT_EQ(static_cast<int>(result.frame.size()), expected)
                    << (rule.ascii ? "ascii " : "binary ") << (rule.operation == READ ? "read" : "write") << " type "
                    << int(rule.dataType) << " device " << device << " count " << count;
            }
        }
    }
}

// A request that must be turned down, with the status expected for it. The CPU number is left out
// because the test uses 1 throughout.
struct Refusal {
    const char *name;
    Operation operation;
    bool ascii;
    int8_t dataType;
    int32_t device;
    int32_t address;
    int16_t count;
    Bytes data;
    int32_t status;
};

// A refused request must leave the transmit buffer as it was. Rows with two faults fix which one
// is reported: device 40 with count -1 gives the device error, and address 100000 with count 500
// the address error. Changing the order of the encoder's checks changes these answers even though
// the request is still refused.
TEST(Encoder, RefusesBeforeWritingAnything) {
    const Bytes negatives = {0x05, 0x00, 0x00, 0x80};
    // Where the limits come from: ASCII counts have two digits for words and three for bits, so
    // 100 and 1000 fail. Read limits depend on the answer: 54 words in ASCII would need 4 + 54 * 4
    // = 220 bytes, 128 binary words 4 + 256 = 260. Data limits depend on the request's 256 bytes:
    // 129 words take 258, and 2049 bits take 257. Frame limits depend on the 270 transmit bytes:
    // 64 words to D make 17 + 256 = 273.
    const std::vector<Refusal> refusals = {
        {"binary write to TS", WRITE, false, DATA_WORDS, TS, 0, 1, {}, talven::ERR_NO_BINARY_WRITE},
        {"binary bit write to CS", WRITE, false, DATA_BITS, CS, 0, 1, {}, talven::ERR_NO_BINARY_WRITE},
        {"ascii read of data type 4", READ, true, DATA_RAW, D, 0, 1, {}, talven::ERR_DATA_TYPE},
        {"ascii write of data type 4", WRITE, true, DATA_RAW, D, 0, 1, {}, talven::ERR_DATA_TYPE},
        {"ascii read of data type -1", READ, true, -1, D, 0, 1, {}, talven::ERR_DATA_TYPE},
        {"read of device 23", READ, false, DATA_WORDS, 23, 0, 1, {}, talven::ERR_BAD_DEVICE},
        {"read of device 37", READ, true, DATA_WORDS, 37, 0, 1, {}, talven::ERR_BAD_DEVICE},
        {"read of device 38", READ, true, DATA_BITS, 38, 0, 1, {}, talven::ERR_BAD_DEVICE},
        {"write of device -1", WRITE, false, DATA_WORDS, -1, 0, 1, {}, talven::ERR_BAD_DEVICE},
        {"write of device 29", WRITE, true, DATA_BITS, 29, 0, 1, {}, talven::ERR_BAD_DEVICE},
        {"negative read count", READ, false, DATA_WORDS, D, 0, -1, {}, talven::ERR_BAD_COUNT},
        {"negative write count", WRITE, true, DATA_WORDS, D, 0, -1, {}, talven::ERR_BAD_COUNT},
        {"ascii address of six digits", READ, true, DATA_WORDS, D, 100000, 1, {}, talven::ERR_BAD_ADDRESS},
        {"ascii bit address 99999 goes out as 100000", READ, true, DATA_BITS, D, 99999, 1, {}, talven::ERR_BAD_ADDRESS},
        {"ascii negative address", WRITE, true, DATA_WORDS, D, -1, 1, {}, talven::ERR_BAD_ADDRESS},
        {"ascii word read of 100", READ, true, DATA_WORDS, D, 0, 100, {}, talven::ERR_BAD_COUNT},
        {"ascii bit read of 1000", READ, true, DATA_BITS, M, 0, 1000, {}, talven::ERR_BAD_COUNT},
        {"ascii word write of 100", WRITE, true, DATA_WORDS, D, 0, 100, {}, talven::ERR_BAD_COUNT},
        {"ascii bit write of 1000", WRITE, true, DATA_BITS, M, 0, 1000, {}, talven::ERR_BAD_COUNT},
        {"ascii word read answer of 220 bytes", READ, true, DATA_WORDS, D, 0, 54, {}, talven::ERR_RESPONSE_TOO_LONG},
        {"ascii bit read answer of 220 bytes", READ, true, DATA_BITS, M, 0, 216, {}, talven::ERR_RESPONSE_TOO_LONG},
        {"binary word read answer of 260 bytes", READ, false, DATA_WORDS, D, 0, 128, {}, talven::ERR_RESPONSE_TOO_LONG},
        {"binary bit read of 128 words", READ, false, DATA_BITS, M, 0, 2033, {}, talven::ERR_RESPONSE_TOO_LONG},
        {"windows of 129 elements do not fit the buffer",
         READ,
         false,
         DATA_WORDS,
         X,
         0,
         129,
         {},
         talven::ERR_DATA_TOO_LONG},
        {"EX windows of 129 elements", READ, false, DATA_WORDS, EX, 0, 129, {}, talven::ERR_RESPONSE_TOO_LONG},
        {"binary word write of 129", WRITE, false, DATA_WORDS, D, 0, 129, {}, talven::ERR_DATA_TOO_LONG},
        {"binary bit write of 2049", WRITE, false, DATA_BITS, M, 0, 2049, {}, talven::ERR_DATA_TOO_LONG},
        {"ascii word write of 64 to D: 273 bytes", WRITE, true, DATA_WORDS, D, 0, 64, {}, talven::ERR_FRAME_TOO_LONG},
        {"ascii word write of 64 to TP: 274 bytes", WRITE, true, DATA_WORDS, TP, 0, 64, {}, talven::ERR_FRAME_TOO_LONG},
        {"ascii bit write of 253 to M: 271 bytes", WRITE, true, DATA_BITS, M, 0, 253, {}, talven::ERR_FRAME_TOO_LONG},
        {"ascii bit write of 252 to TU: 271 bytes", WRITE, true, DATA_BITS, TU, 0, 252, {}, talven::ERR_FRAME_TOO_LONG},
        {"binary bit write of 259: 271 bytes", WRITE, false, DATA_BITS, M, 0, 259, {}, talven::ERR_FRAME_TOO_LONG},
        {"word read of a bit-step row", READ, true, DATA_WORDS, 15, 0, 1, {}, talven::ERR_DATA_TYPE},
        {"binary word read of a bit-step row", READ, false, DATA_WORDS, 22, 0, 1, {}, talven::ERR_DATA_TYPE},
        {"binary data type 4 read of a bit-step row", READ, false, DATA_RAW, 19, 0, 1, {}, talven::ERR_DATA_TYPE},
        {"binary bit read of a word area", READ, false, DATA_BITS, D, 1605, 16, {}, talven::ERR_DATA_TYPE},
        // Order of the checks.
        {"count before the TS refusal", WRITE, false, DATA_WORDS, TS, 0, -1, {}, talven::ERR_BAD_COUNT},
        {"device before count", WRITE, false, DATA_WORDS, 40, 0, -1, {}, talven::ERR_BAD_DEVICE},
        {"TS refusal before the data size", WRITE, false, DATA_WORDS, TS, 0, 200, {}, talven::ERR_NO_BINARY_WRITE},
        {"data type before address", WRITE, true, DATA_RAW, D, 100000, 1, {}, talven::ERR_DATA_TYPE},
        {"address before count", READ, true, DATA_WORDS, D, 100000, 500, {}, talven::ERR_BAD_ADDRESS},
    };
    for (const Refusal &r : refusals) {
        // The rows carry no data, so the writes see zeros and each refusal rests on the request's
        // fields, not on the values to be written.
        Frame c{r.name, r.operation, r.ascii, 1, r.dataType, r.device, r.address, r.count, r.data, {}};
        const Encoded result = encode(c);
        EXPECT_EQ(result.status, r.status) << r.name;
        // Checked over the spare bytes as well, so a header written before a late refusal would
        // fail here.
        EXPECT_TRUE(result.untouched) << r.name;
    }
}

// The accepting side of the limits above, mostly one element below a refused row: 252 bits to M
// make 18 + 252 = 270 bytes and fit, 253 make 271 and do not. A two-letter mnemonic costs one
// byte, so TU takes only 251.
TEST(Encoder, LargestFramesThatFitAreWritten) {
    struct Fit {
        const char *name;
        Operation operation;
        bool ascii;
        int8_t dataType;
        int32_t device;
        int16_t count;
        // Length of the command itself. Reads stay at 12, 16 or 17 bytes whatever the count,
        // because their limit lies in the answer.
        size_t length;
    };
    const std::vector<Fit> largest = {
        {"ascii word write of 63 to TP: 270 bytes", WRITE, true, DATA_WORDS, TP, 63, 270},
        {"ascii word write of 63 to D", WRITE, true, DATA_WORDS, D, 63, 269},
        {"ascii bit write of 252 to M", WRITE, true, DATA_BITS, M, 252, 270},
        {"ascii bit write of 251 to TU", WRITE, true, DATA_BITS, TU, 251, 270},
        {"binary word write of 128", WRITE, false, DATA_WORDS, D, 128, 268},
        {"binary bit write of 258", WRITE, false, DATA_BITS, M, 258, 270},
        {"ascii word read of 53", READ, true, DATA_WORDS, D, 53, 16},
        {"ascii bit read of 215", READ, true, DATA_BITS, M, 215, 17},
        {"binary word read of 127", READ, false, DATA_WORDS, D, 127, 12},
        {"binary bit read of 2032", READ, false, DATA_BITS, M, 2032, 12},
        {"windows of 128 elements", READ, false, DATA_WORDS, X, 128, 12},
    };
    for (const Fit &f : largest) {
        // 256 bytes cover the largest row, 128 words. The fill differs from the sentinel and
        // leaves the top bit of each word clear, so no value counts as negative.
        Frame c{f.name, f.operation, f.ascii, 1, f.dataType, f.device, 0, f.count, Bytes(256, 0x5A), {}};
        const Encoded result = encode(c);
        EXPECT_EQ(result.status, talven::ERR_NONE) << f.name;
        EXPECT_EQ(result.frame.size(), f.length) << f.name;
        EXPECT_FALSE(result.overran) << f.name;
    }
}

// In binary, a word with its top bit set is refused for these four devices but sent for the others
// tried below. ASCII has no such rule: its table of frames sends 8000 to TP.
TEST(Encoder, BinaryNegativeWordWriteRefusedOnlyByTimerAndCounterPresets) {
    // The negative word comes second, so a check that looked only at the first word would let it
    // pass.
    const Bytes values = {0x05, 0x00, 0x00, 0x80};  // 5, 0x8000
    for (int32_t device : {TP, TI, CP, CI}) {
        Frame c{"negative", WRITE, false, 1, DATA_WORDS, device, 0, 2, values, {}};
        EXPECT_EQ(encode(c).status, talven::ERR_NEGATIVE_WRITE) << device;
        // 0x7FFF is the largest word without the top bit, so this is the last value before the
        // refusal starts.
        c.data = {0x05, 0x00, 0xFF, 0x7F};  // 5, 0x7FFF
        EXPECT_EQ(encode(c).status, talven::ERR_NONE) << device;
        // Bit writes carry no sign.
        Frame bits{"bits", WRITE, false, 1, DATA_BITS, device, 0, 16, {0xFF, 0xFF}, {}};
        EXPECT_EQ(encode(bits).status, talven::ERR_NONE) << device;
    }
    // The same two words go through here, which shows that the refusal depends on the device as
    // well as on the value.
    for (int32_t device : {D, 30, 36, TU, 11}) {
        Frame c{"allowed", WRITE, false, 1, DATA_WORDS, device, 0, 2, values, {}};
        EXPECT_EQ(encode(c).status, talven::ERR_NONE) << device;
    }
}

// The writers fill a fixed width with leading zeros, move the cursor on and add no closing zero.
// Each result is therefore read from the start of the buffer to the cursor, and the cursor is set
// back before the next call.
TEST(Encoder, DigitWritersPadAndUseUpperCase) {
    uint8_t out[8];
    uint8_t *cursor = out;
    talven::putDecimalDigits(42, cursor, 5);
    EXPECT_EQ(std::string(out, cursor), "00042");
    cursor = out;
    talven::putDecimalDigits(99999, cursor, 5);
    EXPECT_EQ(std::string(out, cursor), "99999");
    cursor = out;
    talven::putHexDigits(0xAB0C, cursor, 4);
    EXPECT_EQ(std::string(out, cursor), "AB0C");
    cursor = out;
    talven::putHexDigits(0x00F, cursor, 4);
    EXPECT_EQ(std::string(out, cursor), "000F");
    cursor = out;
    talven::putHexDigits(1, cursor, 1);
    EXPECT_EQ(std::string(out, cursor), "1");
    // Every word as four digits and every low digit as one, against the C
    // library's formatting.
    char expected[8];
    // The counter is wider than the 16-bit argument because a uint16_t could never exceed 0xFFFF
    // and the loop would not end.
    for (uint32_t value = 0; value <= 0xFFFFu; ++value) {
        cursor = out;
        talven::putHexDigits(static_cast<uint16_t>(value), cursor, 4);
        snprintf(expected, sizeof expected, "%04X", value);
        // ASSERT stops at the first wrong value, where EXPECT could report tens of thousands. The
        // comparison is by content, since one side is a std::string.
        ASSERT_EQ(std::string(out, cursor), expected);
    }
    // Stops at 15, the largest value that one hex digit can hold; above that the library would
    // print two.
    for (uint32_t value = 0; value < 16; ++value) {
        cursor = out;
        talven::putHexDigits(static_cast<uint16_t>(value), cursor, 1);
        snprintf(expected, sizeof expected, "%X", value);
        ASSERT_EQ(std::string(out, cursor), expected);
    }
}

TEST(Encoder, ProbeRewritesTheRequestToOneWordOfD) {
    DriverRequest request;
    // A fill other than zero makes it visible whether a field was set or left alone; with zeros, a
    // wrongly cleared field would go unnoticed.
    memset(&request, 0xA5, sizeof request);
    talven::setUpProbe(&request);
    EXPECT_EQ(FIELD(request.device), 32);
    EXPECT_EQ(FIELD(request.address), 1);
    EXPECT_EQ(FIELD(request.count), 1);
    EXPECT_EQ(request.dataType, DATA_WORDS);
    EXPECT_EQ(FIELD(request.elementBits), 16);
    // The rest of the record is the host's.
    EXPECT_EQ(request.command, static_cast<int8_t>(0xA5));
    // Two bytes of the 0xA5 fill read as one signed 16-bit value. The unit must survive the
    // set-up, since the request still belongs to that unit.
    EXPECT_EQ(FIELD(request.unit), static_cast<int16_t>(0xA5A5));
}

}  // namespace
