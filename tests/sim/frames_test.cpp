// The controller's answers, frame in and frame out, in both framings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sim/controller_session.h"
#include "tests/sim/line_client.h"

namespace talven::sim {
namespace {

using testing::Bytes;
using testing::hexBytes;
using testing::textOf;

struct Exchange {
    std::string frame;
    std::string answer;  // "" for a frame the controller keeps silent on
};

class Frames : public ::testing::Test {
protected:
    Frames() {
        // The bits are chosen for their place in a word. M1 and M16 of CPU 2 are the two ends of
        // one word; X101 and X117 open the first and second word counted from 101, and X148 closes
        // the third.
        memory.setWord(1, "D", 100, 0x1234);
        memory.setWord(1, "D", 101, 0xABCD);
        memory.setBit(2, "M", 1, true);
        memory.setBit(2, "M", 16, true);
        for (uint32_t x : {101u, 117u, 148u}) memory.setBit(1, "X", x, true);
    }

    // Feeds the frame to the fixture's one session and returns all the answer bytes as text, so an
    // empty string means silence. The frame count and unfinished input carry over to the next
    // call.
    std::string ask(const std::string &frame) {
        const Bytes in(frame.begin(), frame.end());
        return textOf(session.feed(in.data(), in.size()));
    }
    Bytes ask(const Bytes &frame) { return session.feed(frame.data(), frame.size()); }

    // Rows run in order on one session, so a write is checked by the read
    // that follows it.
    void run(const std::vector<Exchange> &rows) {
        for (const Exchange &row : rows) {
            SCOPED_TRACE(row.frame);
            EXPECT_EQ(ask(row.frame), row.answer);
        }
    }
    void runBinary(const std::vector<Exchange> &rows) {
        for (const Exchange &row : rows) {
            SCOPED_TRACE(row.frame);
            EXPECT_EQ(ask(hexBytes(row.frame)), hexBytes(row.answer));
        }
    }

    ControllerMemory memory;
    // Must stay below memory, which it is built from. It is also built before the constructor body
    // fills the memory, so it has to look values up when a frame asks for them.
    ControllerSession session{memory};
};

// Words take a two-digit count and bits a three-digit one. Bit n of a word area is bit (n - 1) %
// 16 of word (n - 1) / 16, lowest bit first. For 1601 that is word 100, bit 0, so the low byte 34
// of D100 reads as 00101100. For 1616 it is bit 15, and setting it turns 1234 into 9234.
TEST_F(Frames, AsciiCommandsAnswerWithDataAndAcknowledgements) {
    run({
        {"01WRDD00100,02\r\n", "11OK1234ABCD\r\n"},
        {"01WWRD00200,02,1234ABCD\r\n", "11OK\r\n"},
        {"01WRDD00200,02\r\n", "11OK1234ABCD\r\n"},
        {"02BRDM00001,016\r\n", "12OK1000000000000001\r\n"},
        {"01BWRM00010,003,101\r\n", "11OK\r\n"},
        {"01BRDM00009,005\r\n", "11OK01010\r\n"},
        // A word read of a bit area: word w holds bits 101+16w .. 116+16w.
        {"01WRDX00101,03\r\n", "11OK000100018000\r\n"},
        {"01WRDD00001,01\r\n", "11OK0000\r\n"},
        // CPUs hold separate memories.
        {"04WWRD00001,01,BEEF\r\n", "14OK\r\n"},
        {"04WRDD00001,01\r\n", "14OKBEEF\r\n"},
        {"01WRDD00001,01\r\n", "11OK0000\r\n"},
        // "EX" is "E".
        {"01BWREX00005,001,1\r\n", "11OK\r\n"},
        {"01BRDE00004,003\r\n", "11OK010\r\n"},
        // ASCII writes reach timer status and take negative presets.
        {"01WWRTS00005,01,FFFF\r\n", "11OK\r\n"},
        {"01WRDTS00005,01\r\n", "11OKFFFF\r\n"},
        {"01WWRTP00005,01,8000\r\n", "11OK\r\n"},
        // Bit commands count a word area's bits from 1: 1601 is bit 0 of D100.
        {"01BRDD01601,008\r\n", "11OK00101100\r\n"},
        {"01BWRD01616,001,1\r\n", "11OK\r\n"},
        {"01WRDD00100,01\r\n", "11OK9234\r\n"},
        // Count 0, as the driver frames an empty write.
        {"01WWRD00100,00,\r\n", "11OK\r\n"},
        {"01BRDM00001,000\r\n", "11OK\r\n"},
    });
}

// The detail after code 01 or 06 is a hexadecimal offset from the start of the frame. CPU, command
// and area D fill offsets 0 to 5 and the address 6 to 10, so a semicolon behind the address gives
// 0B. In a bit area a word needs 16 bits: from M65520 it ends at 65535, from M65521 it would pass
// the end.
TEST_F(Frames, AsciiFaultsAnswerWithTheirErrorCodes) {
    run({
        // 02: the first address is outside the area.
        {"01WRDD99999,01\r\n", "11ER0200\r\n"},
        {"01BRDD00000,001\r\n", "11ER0200\r\n"},
        {"01BRDM70000,001\r\n", "11ER0200\r\n"},
        // 03 01: the last element is past the end.
        {"01WRDD65535,02\r\n", "11ER0301\r\n"},
        {"01BRDM65535,002\r\n", "11ER0301\r\n"},
        {"01WRDM65521,01\r\n", "11ER0301\r\n"},
        {"01WRDM65520,01\r\n", "11OK0000\r\n"},
        // 04 unknown area, 05 unknown command.
        {"01WRDQ00100,01\r\n", "11ER0400\r\n"},
        {"01WRDDD00100,01\r\n", "11ER0400\r\n"},
        {"01WRD\r\n", "11ER0400\r\n"},
        {"01XYZD00100,01\r\n", "11ER0500\r\n"},
        {"01wrdD00100,01\r\n", "11ER0500\r\n"},
        // 01: malformed, detail = offset of the first wrong character.
        {"01\r\n", "11ER0102\r\n"},
        {"01WRDD0010,01\r\n", "11ER010A\r\n"},
        {"01WRDD00100;02\r\n", "11ER010B\r\n"},
        {"01WRDD00100\r,02\r\n", "11ER010B\r\n"},
        {"01WRDD00100,2\r\n", "11ER010D\r\n"},
        {"01WRDD00100,02X\r\n", "11ER010E\r\n"},
        {"01WWRD00100,02,1234\r\n", "11ER0113\r\n"},
        {"01WWRD00100,01,12345\r\n", "11ER0113\r\n"},
        // 06: write data the area cannot take, detail = offset.
        {"01WWRD00100,01,12g4\r\n", "11ER0611\r\n"},
        {"01WWRD00100,01,abcd\r\n", "11ER060F\r\n"},
        {"01BWRM00010,003,121\r\n", "11ER0611\r\n"},
        // Nothing was written by the refused frames.
        {"01WRDD00100,01\r\n", "11OK1234\r\n"},
    });
}

TEST_F(Frames, FramesForOtherCpusGetNoAnswer) {
    run({
        {"05WRDD00100,01\r\n", ""},
        {"00WRDD00100,01\r\n", ""},
        {"09WWRD00100,01,FFFF\r\n", ""},
        {"0XWRDD00100,01\r\n", ""},
        {"0\r\n", ""},
        {"01WRDD00100,01\r\n", "11OK1234\r\n"},
    });
    // Of the six frames just the last is for CPU 1; the silent ones are not counted as received.
    EXPECT_EQ(session.framesReceived(), 1u);
}

// Bytes 2 and 3 give the length of what follows them: a device code of two bytes, an address of
// four, a count of two, then data. Bit writes carry one byte per bit, so three bits give 8 + 3 =
// 0x0B. Bit reads use the word command and pack the first bit lowest: M1 and M16 come back as 80
// 01, M10 and M12 as 00 05.
TEST_F(Frames, BinaryCommandsAnswerWithDataAndAcknowledgements) {
    runBinary({
        {"11 01 00 08 00 04 00 00 00 64 00 02", "91 00 00 04 12 34 AB CD"},
        {"12 01 00 0C 00 04 00 00 00 C8 00 02 12 34 AB CD", "92 00 00 00"},
        {"11 01 00 08 00 04 00 00 00 C8 00 02", "91 00 00 04 12 34 AB CD"},
        // A bit read travels as a read of words of bits.
        {"11 02 00 08 00 0D 00 00 00 01 00 02", "91 00 00 04 80 01 00 00"},
        {"02 01 00 0B 00 0D 00 00 00 0A 00 03 01 00 01", "82 00 00 00"},
        {"11 01 00 08 00 0D 00 00 00 0A 00 01", "91 00 00 02 00 05"},
        // The probe.
        {"11 01 00 08 00 04 00 00 00 01 00 01", "91 00 00 02 00 00"},
        // A bit write to a word area: bit 4801 is bit 0 of D300.
        {"02 01 00 09 00 04 00 00 12 C1 00 01 01", "82 00 00 00"},
        {"11 01 00 08 00 04 00 00 01 2C 00 01", "91 00 00 02 00 01"},
        // Presets take non-negative words in binary.
        {"12 01 00 0A 00 21 00 00 00 05 00 01 7F FF", "92 00 00 00"},
        {"11 01 00 08 00 21 00 00 00 05 00 01", "91 00 00 02 7F FF"},
    });
}

// A refusal has its code in the second byte and one byte of detail. For a length that does not fit
// the command the detail is 02, the offset of the length field; for a bad bit value it is the
// offset of that byte, 0D for the second of two. Address 0x00010000 is one past 65535. The preset
// read after the refused 80 00 gives 0, so nothing was stored.
TEST_F(Frames, BinaryFaultsAnswerWithTheirEndCodes) {
    runBinary({
        {"11 01 00 08 00 77 00 00 00 64 00 01", "91 04 00 01 00"},
        {"11 01 00 08 00 04 00 01 00 00 00 01", "91 02 00 01 00"},
        {"11 01 00 08 00 04 00 00 00 00 00 80", "91 03 00 01 00"},
        {"11 01 00 08 00 04 00 00 FF FF 00 02", "91 03 00 01 01"},
        {"11 01 00 09 00 04 00 00 00 64 00 01 00", "91 01 00 01 02"},
        {"11 01 00 04 00 04 00 00", "91 01 00 01 02"},
        {"12 01 00 0A 00 04 00 00 00 64 00 02 12 34", "92 01 00 01 02"},
        {"02 01 00 0A 00 0D 00 00 00 0A 00 02 01 02", "82 06 00 01 0D"},
        // 08: timer and counter status take no binary write, presets no
        // negative word.
        {"12 01 00 0A 00 20 00 00 00 05 00 01 00 05", "92 08 00 01 00"},
        {"02 01 00 09 00 30 00 00 00 01 00 01 01", "82 08 00 01 00"},
        {"12 01 00 0A 00 21 00 00 00 05 00 01 80 00", "92 08 00 01 01"},
        {"11 01 00 08 00 21 00 00 00 05 00 01", "91 00 00 02 00 00"},
        // Other CPUs: silence.
        {"11 05 00 08 00 04 00 00 00 64 00 01", ""},
        {"11 00 00 08 00 04 00 00 00 64 00 01", ""},
    });
}

// Values cross in both directions, written in one framing and read in the other. Code 0x12 is
// reached as RX and as R, code 0x05 as EX and as E; the binary bit address 0x21 is 33 in the ASCII
// frame.
TEST_F(Frames, BothFramingsSeeOneMemoryForSharedDeviceCodes) {
    EXPECT_EQ(ask("01WWRRX00007,01,CAFE\r\n"), "11OK\r\n");
    EXPECT_EQ(ask(hexBytes("11 01 00 08 00 12 00 00 00 07 00 01")), hexBytes("91 00 00 02 CA FE"));
    EXPECT_EQ(ask(hexBytes("12 01 00 0A 00 12 00 00 00 08 00 01 BE EF")), hexBytes("92 00 00 00"));
    EXPECT_EQ(ask("01WRDR00008,01\r\n"), "11OKBEEF\r\n");

    EXPECT_EQ(ask(hexBytes("02 01 00 09 00 05 00 00 00 21 00 01 01")), hexBytes("82 00 00 00"));
    EXPECT_EQ(ask("01BRDEX00033,001\r\n"), "11OK1\r\n");
    EXPECT_EQ(ask("01BRDE00033,001\r\n"), "11OK1\r\n");
}

// Frames arrive in any pieces, mixed framings, with noise between them.
class Delimitation : public Frames {};

TEST_F(Delimitation, AFrameFedByteByByteIsAnsweredOnceWhenComplete) {
    for (const std::string &frame :
         {std::string("01WRDD00100,02\r\n"), textOf(hexBytes("11 01 00 08 00 04 00 00 00 64 00 02"))}) {
        SCOPED_TRACE(frame);
        Bytes answer;
        for (size_t i = 0; i < frame.size(); ++i) {
            const uint8_t byte = static_cast<uint8_t>(frame[i]);
            // The session gets a pointer to a byte that lives for one pass of the loop, so it has
            // to keep its own copy of the unfinished frame.
            const Bytes part = session.feed(&byte, 1);
            if (i + 1 < frame.size()) {
                EXPECT_TRUE(part.empty()) << "after byte " << i;
            }
            answer.insert(answer.end(), part.begin(), part.end());
        }
        const Bytes whole(frame.begin(), frame.end());
        EXPECT_EQ(answer, ask(whole));
        EXPECT_EQ(session.bytesWaiting(), 0u);
    }
}

TEST_F(Delimitation, FramesInOneBurstAreAnsweredInOrder) {
    Bytes burst = testing::bytesOf("01WRDD00100,01\r\n");
    const Bytes binary = hexBytes("11 01 00 08 00 04 00 00 00 65 00 01");
    burst.insert(burst.end(), binary.begin(), binary.end());
    const Bytes tail = testing::bytesOf("01WRDD00101,01\r\n01WRDD00100");
    burst.insert(burst.end(), tail.begin(), tail.end());

    Bytes expected = testing::bytesOf("11OK1234\r\n");
    const Bytes binaryAnswer = hexBytes("91 00 00 02 AB CD");
    expected.insert(expected.end(), binaryAnswer.begin(), binaryAnswer.end());
    const Bytes third = testing::bytesOf("11OKABCD\r\n");
    expected.insert(expected.end(), third.begin(), third.end());

    EXPECT_EQ(ask(burst), expected);
    // The unfinished 01WRDD00100 is kept, 11 characters, and the next call completes it.
    EXPECT_EQ(session.bytesWaiting(), 11u);
    EXPECT_EQ(ask(std::string(",01\r\n")), "11OK1234\r\n");
}

TEST_F(Delimitation, NoiseBeforeAFrameIsDropped) {
    EXPECT_EQ(ask(std::string("\xFF\xFE\r\nxyz\n01WRDD00100,01\r\n")), "11OK1234\r\n");
    EXPECT_EQ(session.framesReceived(), 1u);
}

TEST_F(Delimitation, OverlongAsciiFrameIsAnsweredOnceAndSkippedToItsEnd) {
    const std::string overlong = "01WWRD00100,99," + std::string(1100, 'F') + "\r\n";
    std::string answers;
    // In pieces, with the terminator's CR and LF in different pieces.
    const std::string line = overlong + "01WRDD00100,01\r\n";
    const size_t crAt = overlong.size() - 2;
    // The overlong frame has 1117 characters, so its CR is at 1115. The second piece ends with
    // that CR and the third begins with the LF. If the split pair were missed, the skipping would
    // swallow the good frame behind it.
    answers += ask(line.substr(0, 600));
    answers += ask(line.substr(600, crAt + 1 - 600));
    answers += ask(line.substr(crAt + 1));
    EXPECT_EQ(answers, "11ER5100\r\n11OK1234\r\n");
    EXPECT_EQ(memory.word(1, "D", 100), 0x1234);
}

TEST_F(Delimitation, OverlongBinaryHeaderIsAnsweredAndTheSearchGoesOnAfterIt) {
    // Length 0x0400 is beyond any command: the header is taken for noise
    // after its answer, and frames in the bytes that follow are found.
    Bytes line = hexBytes("12 01 04 00 00 04 00 00 00 64 01 FC");
    const Bytes inside = testing::bytesOf("01WRDD00100,01\r\n");
    line.insert(line.end(), inside.begin(), inside.end());
    // Length 0x0400 announces 4 + 1024 = 1028 bytes in all. The zeros fill the line up to there,
    // so the last frame starts just where the overlong one would have ended.
    line.resize(1028, 0x00);
    const Bytes next = hexBytes("11 01 00 08 00 04 00 00 00 64 00 01");
    line.insert(line.end(), next.begin(), next.end());

    Bytes answers;
    for (size_t at = 0; at < line.size(); at += 300) {
        const Bytes part = ask(Bytes(line.begin() + at, line.begin() + std::min(line.size(), at + 300)));
        answers.insert(answers.end(), part.begin(), part.end());
    }
    Bytes expected = hexBytes("92 51 00 01 00");
    const Bytes ascii = testing::bytesOf("11OK1234\r\n");
    expected.insert(expected.end(), ascii.begin(), ascii.end());
    const Bytes read = hexBytes("91 00 00 02 12 34");
    expected.insert(expected.end(), read.begin(), read.end());
    EXPECT_EQ(answers, expected);
}

// Whatever arrives, the session holds at most one frame's worth of bytes
// and every answer it gives is a well-formed answer frame.
TEST_F(Delimitation, RandomTrafficKeepsTheBufferBoundedAndAnswersWellFormed) {
    std::mt19937 random(20240601);
    // n must not be 0. The result lies in 0 to n - 1, so the numbers passed for the tables below
    // have to match their lengths.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const char *areas[] = {"X", "Y", "M", "EX", "D", "R", "TS", "CP", "Q", ""};
    const char *commands[] = {"BRD", "WRD", "BWR", "WWR", "XYZ"};
    const uint8_t binaryCommands[] = {0x11, 0x02, 0x12};
    const uint16_t codes[] = {0x0018, 0x000D, 0x0004, 0x0012, 0x0020, 0x0021, 0x0077};

    Bytes traffic;
    uint64_t addressed = 0;  // frames generated for CPU 1..4
    while (traffic.size() < 300000) {
        const uint32_t kind = pick(3);
        if (kind == 0) {  // an ASCII frame, valid or nearly
            const bool bits = pick(2) == 0;
            const uint32_t count = pick(bits ? 40 : 12);
            const uint32_t cpu = pick(6);
            // Malformed frames for these CPUs count as well, since a bad frame is answered with an
            // error. pick(6) also gives 0 and 5, which get no answer.
            addressed += cpu >= 1 && cpu <= 4;
            char head[64];
            // The count is padded to three digits or two, but the command is drawn on its own, so
            // bit counts also meet word commands and the other way round.
            std::snprintf(head, sizeof head, "0%u%s%s%05u,%0*u", cpu, commands[pick(5)], areas[pick(10)], pick(100000),
                          bits ? 3 : 2, count);
            std::string frame = head;
            if (pick(2) == 0) {
                frame += ',';
                // One digit for each bit or four for each word. The g is wrong in both kinds of
                // data, and A, F and 9 are wrong for bits.
                for (uint32_t i = 0; i < (bits ? count : 4 * count); ++i) frame += "01AF9g"[pick(6)];
            }
            frame += pick(20) == 0 ? "\r" : "\r\n";
            traffic.insert(traffic.end(), frame.begin(), frame.end());
        } else if (kind == 1) {  // a binary frame, length right or wrong
            const uint8_t command = binaryCommands[pick(3)];
            const uint32_t count = pick(140);
            const uint32_t data = command == 0x11 ? 0 : command == 0x02 ? count : 2 * count;
            // Mostly the fitting length: eight bytes of code, address and count, plus the data.
            // About one in ten is drawn from 0 to 1199 and may be less than those eight bytes or
            // more than the session accepts.
            const uint32_t length = pick(10) == 0 ? pick(1200) : 8 + data;
            const uint16_t code = codes[pick(7)];
            const uint32_t address =
                pick(4) == 0 ? static_cast<uint32_t>(random()) : pick(70000);  // mt19937 draws 32 bits
            const uint8_t cpu = static_cast<uint8_t>(pick(6));
            addressed += cpu >= 1 && cpu <= 4;
            const uint8_t header[] = {command,
                                      cpu,
                                      static_cast<uint8_t>(length >> 8),
                                      static_cast<uint8_t>(length),
                                      static_cast<uint8_t>(code >> 8),
                                      static_cast<uint8_t>(code),
                                      static_cast<uint8_t>(address >> 24),
                                      static_cast<uint8_t>(address >> 16),
                                      static_cast<uint8_t>(address >> 8),
                                      static_cast<uint8_t>(address),
                                      static_cast<uint8_t>(count >> 8),
                                      static_cast<uint8_t>(count)};
            traffic.insert(traffic.end(), std::begin(header), std::end(header));
            // Written as i + 8 < length because length - 8 would wrap round for a length below 8;
            // such a frame gets no data. Bit data is drawn from 0 to 2, so about a third of those
            // bytes are wrong.
            for (uint32_t i = 0; i + 8 < length && i < 1200; ++i)
                traffic.push_back(static_cast<uint8_t>(command == 0x02 ? pick(3) : random()));
        } else {  // noise
            for (uint32_t i = pick(30); i > 0; --i) traffic.push_back(static_cast<uint8_t>(random()));
        }
    }

    uint64_t answers = 0;
    std::string wrong;
    auto check = [&](const Reply &r) {
        ++answers;
        const std::string a(r.bytes, r.bytes + r.size);
        bool ok;
        // The first byte tells the framings apart: ASCII answers begin with the character 1,
        // binary ones with a command byte whose high bit is set. An empty answer goes to the
        // second branch and fails the size check before any byte is read.
        if (!a.empty() && a[0] == '1') {
            ok = a.size() >= 6 && a[1] >= '1' && a[1] <= '4' && a.compare(a.size() - 2, 2, "\r\n") == 0 &&
                 (a.compare(2, 2, "OK") == 0 || (a.compare(2, 2, "ER") == 0 && a.size() == 10));
        } else {
            ok = a.size() >= 4 && (r.bytes[0] == 0x91 || r.bytes[0] == 0x82 || r.bytes[0] == 0x92) && r.bytes[2] == 0 &&
                 a.size() == 4u + r.bytes[3];
        }
        if (!ok && wrong.empty()) wrong = a;
    };
    size_t most = 0;
    for (size_t at = 0; at < traffic.size();) {
        const size_t size = std::min<size_t>(1 + pick(700), traffic.size() - at);
        session.feed(traffic.data() + at, size, check);
        most = std::max(most, session.bytesWaiting());
        at += size;
    }
    EXPECT_EQ(wrong, "");
    EXPECT_LE(most, 1025u);
    // A frame that is counted gets one answer, refused ones included.
    EXPECT_EQ(answers, session.framesReceived());
    // Noise costs a frame now and then, but the search always resumes.
    EXPECT_GT(answers, addressed * 8 / 10) << addressed;
}

}  // namespace
}  // namespace talven::sim
