// Frames as the driver puts them on the wire and as controllers answer, in
// both framings, decoded for the frame view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/frame_decode.h"

namespace talven::console {
namespace {

// One frame and all that the decoder should make of it. A cpu, address or count of -1 means that
// the frame does not yield that value, and an empty string means there is nothing to report. The
// texts are compared in full, so a reworded message in the decoder needs its row changed too.
struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool ascii;
    bool answer;
    int cpu;
    const char *command;
    const char *area;
    int64_t address;
    int count;
    const char *result;
    const char *data;
    const char *problem;
};

// Takes the characters alone, without a terminating zero, as they would be on the wire.
std::vector<uint8_t> text(const std::string &s) { return {s.begin(), s.end()}; }

// In the binary rows, bytes 2 and 3 hold the count of bytes after the first four: 0x0008 for a
// read of 12 bytes, 0x000C for a write of 16. The row with 0x0009 claims 4 + 9 = 13 bytes but
// holds 12, hence its problem text. The numbers are big-endian, so 00 00 00 64 is address 100. In
// ASCII they are written out: in 01WRDD00100,02 the address is 00100 and the count 02.
TEST(FrameDecode, CommandsAndAnswersOfBothFramings) {
    // One case a row.
    // clang-format off
    const Case cases[] = {
        {"ASCII word read", text("01WRDD00100,02\r\n"), true, false, 1, "word read", "D", 100, 2, "", "", ""},
        {"ASCII word write", text("01WWRD00100,02,1234ABCD\r\n"), true, false, 1, "word write", "D", 100, 2, "",
         "1234 ABCD", ""},
        {"ASCII bit read, two-letter area", text("02BRDTU00001,016\r\n"), true, false, 2, "bit read", "TU", 1, 16, "",
         "", ""},
        {"ASCII bit write", text("01BWRM00010,003,101\r\n"), true, false, 1, "bit write", "M", 10, 3, "", "101", ""},
        {"ASCII answer with words", text("11OK0001ABCD\r\n"), true, true, 1, "answer", "", -1, -1, "OK", "0001 ABCD",
         ""},
        {"ASCII error answer", text("11ER0200\r\n"), true, true, 1, "answer", "", -1, -1, "error 02, detail 00", "", ""},
        {"ASCII answer neither OK nor ER", text("11NG\r\n"), true, true, 1, "answer", "", -1, -1, "", "",
         "neither OK nor ER"},
        {"ASCII command cut short", text("01WRDD001"), true, false, 1, "word read", "D", -1, -1, "", "",
         "address is not five digits"},
        {"binary word read", {0x11, 0x01, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02}, false, false, 1,
         "read", "D", 100, 2, "", "", ""},
        {"binary word write",
         {0x12, 0x01, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02, 0x12, 0x34, 0xAB, 0xCD}, false, false,
         1, "word write", "D", 100, 2, "", "1234 ABCD", ""},
        {"binary bit write", {0x02, 0x01, 0x00, 0x0B, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x03, 0x01, 0x00, 0x01},
         false, false, 1, "bit write", "M", 10, 3, "", "101", ""},
        {"binary answer", {0x91, 0x00, 0x00, 0x04, 0x12, 0x34, 0xAB, 0xCD}, false, true, -1, "answer", "", -1, -1, "OK",
         "1234 ABCD", ""},
        {"binary error answer", {0x91, 0x05, 0x00, 0x01, 0x20}, false, true, -1, "answer", "", -1, -1,
         "error 05, detail 20", "", ""},
        {"binary length field past the bytes", {0x11, 0x01, 0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00, 0x02},
         false, false, 1, "read", "D", 100, 2, "", "", "length field says 13 bytes"},
        {"binary header cut short", {0x11, 0x01, 0x00}, false, false, -1, "read", "", -1, -1, "", "",
         "header shorter than 12 bytes"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No earlier command is passed here, so the answers are expected to be plain "answer" with
        // no area or address.
        const DecodedFrame f = decodeFrame(c.bytes.data(), c.bytes.size(), c.ascii);
        EXPECT_EQ(f.framing, c.ascii ? "ASCII" : "binary");
        // The decoder is told the framing but not the direction; it has to find out from the bytes
        // whether this is an answer.
        EXPECT_EQ(f.answer, c.answer);
        EXPECT_EQ(f.cpu, c.cpu);
        EXPECT_EQ(f.command, c.command);
        EXPECT_EQ(f.area, c.area);
        EXPECT_EQ(f.address, c.address);
        EXPECT_EQ(f.count, c.count);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.data, c.data);
        // A problem does not wipe the rest: the ASCII command cut short still gives cpu 1, "word
        // read" and area D, and only its address and count stay at -1.
        EXPECT_EQ(f.problem, c.problem);
    }
}

// An answer carries no address: the command sent before it tells what it
// answers, and whether its ASCII data is bits or words.
TEST(FrameDecode, AnswersTakeWhatTheyAnswerFromTheCommandBefore) {
    const auto bitRead = text("01BRDM00001,016\r\n");
    const DecodedFrame request = decodeFrame(bitRead.data(), bitRead.size(), true);
    // Sixteen digits after OK, one for each bit asked for. Taken as words they would be shown in
    // groups of four, "1000 0000 0000 0001", so the ungrouped text below shows that the command
    // before was used.
    const auto bits = text("11OK1000000000000001\r\n");
    const DecodedFrame answer = decodeFrame(bits.data(), bits.size(), true, &request);
    EXPECT_EQ(answer.command, "answer to bit read");
    EXPECT_EQ(answer.area, "M");
    EXPECT_EQ(answer.address, 1);
    EXPECT_EQ(answer.count, 16);
    EXPECT_EQ(answer.data, "1000000000000001");

    // The address bytes 00 00 01 2C make 300, and the count is one word.
    const std::vector<uint8_t> binaryRead{0x11, 0x02, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x01};
    const DecodedFrame readRequest = decodeFrame(binaryRead.data(), binaryRead.size(), false);
    const std::vector<uint8_t> words{0x91, 0x00, 0x00, 0x02, 0x10, 0xE1};
    const DecodedFrame wordAnswer = decodeFrame(words.data(), words.size(), false, &readRequest);
    EXPECT_EQ(wordAnswer.command, "answer to read");
    EXPECT_EQ(wordAnswer.area, "D");
    // The answer holds just a four-byte header and one word, so this address can come only from
    // the request passed along.
    EXPECT_EQ(wordAnswer.address, 300);
    EXPECT_EQ(wordAnswer.data, "10E1");
    EXPECT_EQ(wordAnswer.cpu, -1);  // binary answers carry none
}

}  // namespace
}  // namespace talven::console
