// Cutting answers out of received bytes, each framing at the limits it
// shares with the read plan.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "protocol/frame_cutters.h"
#include "protocol/framing.h"
#include "protocol/unit_entry.h"

namespace {

// The framing is picked by address, not by content, so a test must pass one of the two global
// objects; a copy of asciiFraming would go to the binary cutter. The result is the frame's length
// without its terminator, or 0 while no whole frame is there.
int16_t cut(const talven::Framing &framing, const std::vector<uint8_t> &bytes) {
    const int16_t held = static_cast<int16_t>(bytes.size());
    return &framing == &talven::asciiFraming ? talven::cutAsciiFrame(bytes.data(), held)
                                             : talven::cutBinaryFrame(bytes.data(), held);
}

// `body` bytes of data, CR LF, and what else the buffer holds after it.
std::vector<uint8_t> asciiAnswer(size_t body, size_t after) {
    std::vector<uint8_t> bytes(body, '0');
    bytes.push_back('\r');
    bytes.push_back('\n');
    bytes.resize(bytes.size() + after, 'x');
    return bytes;
}

TEST(Framing, AsciiAnswersEndAtTheFirstTerminatorWithinTheLongestAnswer) {
    const talven::Framing &ascii = talven::asciiFraming;
    EXPECT_EQ(ascii.maxAnswer, 219);
    EXPECT_EQ(cut(ascii, asciiAnswer(4, 0)), 4);
    EXPECT_EQ(cut(ascii, asciiAnswer(4, 6)), 4) << "bytes after the terminator are not the frame's";
    // With 219 data bytes the CR sits at index 219, the last place where it still counts; one more
    // byte moves it to 220 and the result drops to 0.
    EXPECT_EQ(cut(ascii, asciiAnswer(219, 0)), 219);
    EXPECT_EQ(cut(ascii, asciiAnswer(220, 48)), 0) << "a terminator past the longest answer is never found";
    // A terminator at index 0 starts nothing; the next one ends the frame.
    std::vector<uint8_t> leading = {'\r', '\n', '1', '1', 'O', 'K', '\r', '\n'};
    // The 6 is counted from the start of the buffer, so the leading CR LF is part of that length.
    EXPECT_EQ(cut(ascii, leading), 6);
    std::vector<uint8_t> unfinished = {'1', '1', 'O', 'K', '0', '0', '\r'};
    // A CR alone does not end a frame; the LF has to be there too.
    EXPECT_EQ(cut(ascii, unfinished), 0);
}

TEST(Framing, BinaryAnswersAreAsLongAsTheirHeadSays) {
    const talven::Framing &binary = talven::binaryFraming;
    // The fourth head byte holds the data length, so 255 is its largest value: 4 + 255 = 259 bytes
    // in all.
    EXPECT_EQ(binary.maxAnswer, binary.answerHead + 255);
    std::vector<uint8_t> bytes = {0x91, 0x00, 0x00, 0x02, 0x12, 0x34, 0x56};
    EXPECT_EQ(cut(binary, bytes), 6) << "the head, the two bytes it announces, nothing after";
    bytes.resize(5);
    EXPECT_EQ(cut(binary, bytes), 0) << "not all arrived";
    std::vector<uint8_t> longest(259, 0);
    longest[3] = 255;
    EXPECT_EQ(cut(binary, longest), 259);
    longest.pop_back();
    EXPECT_EQ(cut(binary, longest), 0);
}

TEST(Framing, AUnitsFramingIsItsAsciiFlag) {
    const UnitEntry ascii{1, 0, 1, 1};
    const UnitEntry binary{1, 0, 0, 1};
    // The third field is the flag that framingOf looks at.
    const UnitEntry other{1, 0, 2, 1};
    EXPECT_EQ(&talven::framingOf(ascii), &talven::asciiFraming);
    EXPECT_EQ(&talven::framingOf(binary), &talven::binaryFraming);
    EXPECT_EQ(&talven::framingOf(other), &talven::binaryFraming) << "only 1 selects the ASCII framing";
}

}  // namespace
