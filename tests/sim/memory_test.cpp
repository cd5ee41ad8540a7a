// The controller's memory: how bit and word access see each area, the
// wire addresses of "X" and "Y", and the start-up memory file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "sim/controller_session.h"
#include "sim/memory_file.h"
#include "tests/sim/line_client.h"

namespace talven::sim {
namespace {

using testing::Bytes;
using testing::hexBytes;

// Skips the four characters before the data and leaves off the closing CR LF, then takes four hex
// digits per word: "11OK1234ABCD\r\n" gives 0x1234 and 0xABCD.
std::vector<uint16_t> asciiWords(const std::string &answer) {
    std::vector<uint16_t> words;
    for (size_t i = 4; i + 4 <= answer.size() - 2; i += 4)
        words.push_back(static_cast<uint16_t>(std::stoul(answer.substr(i, 4), nullptr, 16)));
    return words;
}

// Skips the four-byte header and joins the rest high byte first, so 91 00 00 02 0D 0A gives the
// single word 0x0D0A.
std::vector<uint16_t> binaryWords(const Bytes &answer) {
    std::vector<uint16_t> words;
    for (size_t i = 4; i + 1 < answer.size(); i += 2)
        words.push_back(static_cast<uint16_t>((answer[i] << 8) | answer[i + 1]));
    return words;
}

// Reads the same five words through both framings and checks them against the memory's own bit and
// word access, so that a shift in any one of the views shows up as a disagreement.
TEST(Memory, WordReadsOfABitAreaHoldTheBitsFromTheWireAddressOn) {
    ControllerMemory memory;
    ControllerSession session(memory);
    // The fixed seed gives the same bits on every run, so a failure can be repeated.
    std::mt19937 random(6);
    // 2000 bits reach past the last one read, which is 1000 + 5 * 16 - 1 = 1079.
    for (uint32_t b = 0; b < 2000; ++b) memory.setBit(3, "M", b, random() & 1);

    // 0 and 16 fall on a word boundary and 1, 7 and 15 do not; 333 and 1000 also need the high
    // address byte in the binary frame.
    for (uint32_t address : {0u, 1u, 7u, 15u, 16u, 333u, 1000u}) {
        SCOPED_TRACE(address);
        char frame[32];
        std::snprintf(frame, sizeof frame, "03WRDM%05u,05\r\n", address);
        const std::string ascii =
            testing::textOf(session.feed(reinterpret_cast<const uint8_t *>(frame), std::strlen(frame)));
        Bytes binaryFrame = hexBytes("11 03 00 08 00 0D 00 00 00 00 00 05");
        // The address goes in high byte first: 333 is 0x014D and becomes 01 4D.
        binaryFrame[8] = static_cast<uint8_t>(address >> 8);
        binaryFrame[9] = static_cast<uint8_t>(address);
        const Bytes binary = session.feed(binaryFrame.data(), binaryFrame.size());

        const std::vector<uint16_t> words = asciiWords(ascii);
        // Stops here on a short answer, because the loops below index all five words.
        ASSERT_EQ(words.size(), 5u) << ascii;
        EXPECT_EQ(binaryWords(binary), words);
        // Bit 0 of word w is the bit at address + 16 * w. From address 333, word 1 therefore
        // starts at bit 349.
        for (uint32_t w = 0; w < 5; ++w)
            for (uint32_t b = 0; b < 16; ++b)
                EXPECT_EQ((words[w] >> b) & 1u, memory.bit(3, "M", address + 16 * w + b) ? 1u : 0u)
                    << "word " << w << " bit " << b;

        // Read as the driver reads a word access to a bit area: element i
        // is the 16 bits from stream bit i, which is the word at address + i.
        for (uint32_t i = 0; i + 16 <= 5 * 16; i += 5) {
            uint32_t element = 0;
            // Gathers 16 bits from stream bit i, across a word boundary where needed: for i = 5
            // they are bits 5 to 15 of the first word and bits 0 to 4 of the second. The loop's
            // bound keeps the last element inside the 80 bits that were read.
            for (uint32_t b = 0; b < 16; ++b) element |= ((words[(i + b) / 16] >> ((i + b) % 16)) & 1u) << b;
            EXPECT_EQ(element, memory.word(3, "M", address + i)) << "element " << i;
        }
    }
}

// Bit n of a word area is bit (n - 1) % 16 of word (n - 1) / 16. For 1606 that is 1605 = 100 * 16
// + 5, so D100 gets bit 5, which is 0x0020.
TEST(Memory, BitCommandsCountAWordAreasBitsFromOne) {
    ControllerMemory memory;
    memory.setBit(1, "D", 1606, true);
    EXPECT_EQ(memory.word(1, "D", 100), 0x0020);
    // The lowest and the highest bit of D0 are numbers 1 and 16; number 17 already belongs to D1.
    memory.setWord(1, "D", 0, 0x8001);
    EXPECT_TRUE(memory.bit(1, "D", 1));
    EXPECT_FALSE(memory.bit(1, "D", 2));
    EXPECT_TRUE(memory.bit(1, "D", 16));
    EXPECT_FALSE(memory.bit(1, "D", 17));
    // With counting from one, 0 names no bit, and it must throw rather than wrap around to a huge
    // index.
    EXPECT_THROW(memory.bit(1, "D", 0), std::out_of_range);
}

// What is written under EX or RX is read back under E or R, while the same address on another CPU
// keeps its zero.
TEST(Memory, PairsSharingADeviceCodeAreOneMemoryAndCpusAreSeparate) {
    ControllerMemory memory;
    memory.setBit(2, "EX", 40, true);
    memory.setWord(2, "RX", 9, 0x5A5A);
    EXPECT_TRUE(memory.bit(2, "E", 40));
    EXPECT_EQ(memory.word(2, "R", 9), 0x5A5A);
    EXPECT_FALSE(memory.bit(1, "E", 40));
    EXPECT_EQ(memory.word(3, "R", 9), 0);
    // A word written to a bit area lands on its 16 bits and nowhere else.
    memory.setWord(2, "TU", 5, 0xFFFF);
    EXPECT_FALSE(memory.bit(2, "TU", 4));
    EXPECT_TRUE(memory.bit(2, "TU", 5));
    EXPECT_TRUE(memory.bit(2, "TU", 20));
    EXPECT_FALSE(memory.bit(2, "TU", 21));
    // The word at 6 covers bits 6 to 21. Only 6 to 20 were set, so its top bit is clear and it
    // reads 0x7FFF.
    EXPECT_EQ(memory.word(2, "TU", 6), 0x7FFF);
}

// Pins both sides of the limits: CPUs 1 to 4, known area names, and addresses up to 65535. A word
// in a bit area needs all of its 16 bits inside, so 65520 is the last start that fits (65520 + 15
// = 65535).
TEST(Memory, DirectAccessOutsideTheMemoryThrows) {
    ControllerMemory memory;
    EXPECT_THROW(memory.word(0, "D", 0), std::out_of_range);
    EXPECT_THROW(memory.setWord(5, "D", 0, 1), std::out_of_range);
    EXPECT_THROW(memory.word(1, "Q", 0), std::out_of_range);
    EXPECT_THROW(memory.word(1, "D", 65536), std::out_of_range);
    EXPECT_THROW(memory.word(1, "M", 65521), std::out_of_range);
    EXPECT_THROW(memory.setBit(1, "M", 65536, true), std::out_of_range);
    EXPECT_NO_THROW(memory.word(1, "M", 65520));
    // Since the bits of a word area count from one, 65536 * 16 is the last valid bit and not one
    // past the end.
    EXPECT_NO_THROW(memory.setBit(1, "D", 65536 * 16, true));
}

// Every row fits one rule: bit access first adds one, then X and Y turn the sum v into v / 512 *
// 100 + v % 256. X bit 1023 gives v = 1024, so 2 * 100 + 0 = 200; Y word 0x2FF gives 100 + 255 =
// 355. D and L keep v as it is.
TEST(Memory, WireAddressesRegroupXAndYOnly) {
    struct Case {
        const char *area;
        uint32_t host;
        bool bitAccess;
        uint32_t wire;
    };
    for (const Case &c : {
             Case{"X", 0, true, 1},
             Case{"X", 512, true, 101},
             Case{"X", 1023, true, 200},
             Case{"X", 0x201, false, 101},
             Case{"Y", 255, true, 0},
             Case{"Y", 0x2FF, false, 355},
             Case{"D", 100, false, 100},
             Case{"L", 99, true, 100},
             Case{"D", 0, true, 1},
         }) {
        SCOPED_TRACE(std::string(c.area) + std::to_string(c.host));
        EXPECT_EQ(wireAddress(*findArea(c.area), c.host, c.bitAccess), c.wire);
    }
}

// Values on one line go to consecutive addresses. Blank lines, leading spaces and text after # are
// skipped, numbers may be decimal or 0x hex, and negative ones are stored as two's complement.
TEST(MemoryFile, LoadsWordsBitsAndComments) {
    ControllerMemory memory;
    std::istringstream text("# start-up memory\n"
                            "\n"
                            "1 D 100 0x1234 0xABCD   # two words\n"
                            "  2 M 0 1 0 1 1\n"
                            "3 R 7 -1 -32768 65535\n"
                            "4 EX 0x10 1\n");
    loadMemory(memory, text, "demo.mem");
    EXPECT_EQ(memory.word(1, "D", 100), 0x1234);
    EXPECT_EQ(memory.word(1, "D", 101), 0xABCD);
    EXPECT_EQ(memory.word(1, "D", 102), 0);
    // Values 1 0 1 1 fill bits 0 to 3 in that order, so the first value is the lowest bit and the
    // word reads 0b1101.
    EXPECT_EQ(memory.word(2, "M", 0), 0b1101);
    EXPECT_EQ(memory.word(3, "RX", 7), 0xFFFF);
    EXPECT_EQ(memory.word(3, "R", 8), 0x8000);
    EXPECT_EQ(memory.word(3, "R", 9), 0xFFFF);
    EXPECT_TRUE(memory.bit(4, "E", 16));
}

TEST(MemoryFile, FaultsNameTheLineAndWhatIsWrong) {
    struct Case {
        const char *text;
        const char *message;
    };
    for (const Case &c : {
             Case{"1 D 100\n", "demo.mem:1: expected CPU AREA ADDRESS VALUE..."},
             Case{"\n5 D 100 1\n", "demo.mem:2: CPU \"5\" is not 1 to 4"},
             Case{"1 Q 100 1\n", "demo.mem:1: no area \"Q\""},
             Case{"1 D x 1\n", "demo.mem:1: address \"x\" is no number"},
             Case{"1 M 0 1 2\n", "demo.mem:1: \"2\": bit area M takes 0 or 1"},
             Case{"1 D 0 65536\n", "demo.mem:1: \"65536\" is no 16-bit word"},
             Case{"1 D 0 -32769\n", "demo.mem:1: \"-32769\" is no 16-bit word"},
             Case{"1 D 0 12ab\n", "demo.mem:1: \"12ab\" is no 16-bit word"},
             Case{"1 D 65535 1 2\n", "demo.mem:1: D65536 is outside the area"},
             Case{"1 D 0 1 0 1\n1 M 65535 1 1\n", "demo.mem:2: M65536 is outside the area"},
             // What the file says is shown cut and with its unprintable bytes spelt out.
             Case{"1 D 0 0123456789abcdefghijklmnopqrstuvwxyz\n",
                  "demo.mem:1: \"0123456789abcdefghijklmnopqrstuv...\" is no 16-bit word"},
             Case{"1 D\x01\"\\ 0 1\n", "demo.mem:1: no area \"D\\x01\\x22\\x5C\""},
             Case{"1 D 0 1\n1 D 0 1 x", "demo.mem:2: \"x\" is no 16-bit word"},
         }) {
        SCOPED_TRACE(c.text);
        // Each row loads into a new memory, so nothing an earlier row stored before its fault can
        // carry over.
        ControllerMemory memory;
        std::istringstream text(c.text);
        try {
            loadMemory(memory, text, "demo.mem");
            ADD_FAILURE() << "loaded";
        } catch (const SimError &e) {
            EXPECT_EQ(e.kind(), SimError::Kind::MemoryFile);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Endless text, as a device or a file of gigabytes gives it.
class EndlessText : public std::streambuf {
public:
    // Holds whole copies of the line, so starting again at the front continues the text without a
    // seam. The line must not be empty, or the loop would never end.
    explicit EndlessText(const std::string &line) {
        while (chunk_.size() < 65536) chunk_ += line;
    }

private:
    // Called when the buffer is used up. It hands out the same chunk again and never reports end
    // of file, so only a limit in the loader can end the reading.
    int_type underflow() override {
        setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
        return traits_type::to_int_type(chunk_[0]);
    }
    std::string chunk_;
};

// Returns the fault's message, or "loaded" when there was none, so that both outcomes can be
// compared as text.
std::string loadFailure(std::istream &text) {
    ControllerMemory memory;
    try {
        loadMemory(memory, text, "big.mem");
    } catch (const SimError &e) {
        return e.what();
    }
    return "loaded";
}

TEST(MemoryFile, WhatIsReadAndWhatIsEchoedAreBounded) {
    // A line of one area's 65536 words is loaded; one line past 1 MiB is not.
    std::string wholeArea = "1 D 0";
    // Seven characters per value make about 450 KiB, which is well within the line limit even
    // though it fills the whole area.
    for (int i = 0; i < 65536; ++i) wholeArea += " 0xFFFF";
    std::istringstream areaText(wholeArea + "\n1 M 0 1\n");
    EXPECT_EQ(loadFailure(areaText), "loaded");

    std::istringstream longLine("1 D 0 " + std::string(10 << 20, '7') + "\n");
    EXPECT_EQ(loadFailure(longLine), "big.mem:1: line longer than 1 MiB");

    // 900 KiB stays under the line limit, so the fault is the value itself, and the message
    // repeats only its first 32 characters.
    std::istringstream longToken("1 D 0 " + std::string(900 << 10, '7') + "\n");
    EXPECT_EQ(loadFailure(longToken), "big.mem:1: \"" + std::string(32, '7') + "...\" is no 16-bit word");

    EndlessText comments("# " + std::string(1021, '-') + "\n");
    std::istream endless(&comments);
    EXPECT_EQ(loadFailure(endless), "big.mem:65537: the file goes on past 64 MiB");

    ControllerMemory memory;
    try {
        // The device never ends and never gives a newline, so here the line limit has to stop the
        // reading.
        loadMemoryFile(memory, "/dev/zero");
        ADD_FAILURE() << "loaded";
    } catch (const SimError &e) {
        EXPECT_STREQ(e.what(), "/dev/zero:1: line longer than 1 MiB");
    }
}

// A file that cannot be opened has the same error kind as a faulty one, but its message carries no
// line number.
TEST(MemoryFile, MissingFileIsAMemoryFileError) {
    ControllerMemory memory;
    try {
        loadMemoryFile(memory, "/nonexistent/talven.mem");
        ADD_FAILURE() << "loaded";
    } catch (const SimError &e) {
        EXPECT_EQ(e.kind(), SimError::Kind::MemoryFile);
        EXPECT_STREQ(e.what(), "/nonexistent/talven.mem: cannot be read");
    }
}

}  // namespace
}  // namespace talven::sim
