// Fault injection: each fault observed on the answers, in the session and
// (for the faults that shape timing and the line) through a TCP server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/controller_session.h"
#include "sim/simulator.h"
#include "tests/sim/line_client.h"

namespace talven::sim {
namespace {

using testing::Bytes;
using testing::Clock;
using testing::hexBytes;
using testing::LineClient;
using namespace std::chrono_literals;

// A Reply gives its bytes as a pointer and a size; they are copied here because the tests look at
// them after feed has returned.
struct Captured {
    std::string bytes;
    uint64_t frame;
    uint32_t delayMs, pieces, pauseMs;
    bool disconnect;
};

class Faults : public ::testing::Test {
protected:
    Faults() {
        // D100 to D109 of CPU 1 hold 0 to 9, so each frame built by reads has an answer of its own
        // and a swapped answer shows. More than ten frames need more words here.
        for (uint16_t i = 0; i < 10; ++i) memory.setWord(1, "D", 100 + i, i);
    }

    std::vector<Captured> feed(ControllerSession &session, const std::string &text) {
        std::vector<Captured> replies;
        session.feed(reinterpret_cast<const uint8_t *>(text.data()), text.size(), [&](const Reply &r) {
            replies.push_back(
                {std::string(r.bytes, r.bytes + r.size), r.frame, r.delayMs, r.pieces, r.pauseMs, r.disconnect});
        });
        return replies;
    }

    // Frames 1..n, frame i reading D(99+i), answered "11OK000(i-1)".
    static std::string reads(int n) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += "01WRDD00" + std::to_string(99 + i) + ",01\r\n";
        return text;
    }
    // The value is written as one decimal digit, which equals its hexadecimal form up to 9, so
    // this holds for frames 1 to 10.
    static std::string answerTo(int frame) { return "11OK000" + std::to_string(frame - 1) + "\r\n"; }

    ControllerMemory memory;
};

TEST_F(Faults, DropSilencesEveryNthFrameAndTheNth) {
    FaultConfig faults;
    // The pair is {every, at}: every third frame gives 3 and 6, and the single frame 5 is added.
    // Meeting either condition is enough.
    faults.drop = {3, 5};
    ControllerSession session(memory, faults);
    const std::vector<Captured> replies = feed(session, reads(7));
    // A dropped answer still arrives as a reply with no bytes, so seven frames give seven replies
    // and the numbers stay in step.
    ASSERT_EQ(replies.size(), 7u);
    for (int i = 1; i <= 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i - 1].frame, static_cast<uint64_t>(i));
        const bool dropped = i == 3 || i == 5 || i == 6;
        EXPECT_EQ(replies[i - 1].bytes, dropped ? "" : answerTo(i));
    }
}

TEST_F(Faults, ErrorAnswerReplacesTheFrameWhichIsNotExecuted) {
    FaultConfig faults;
    // Frame 2 writes 2222 to D0, but frame 3 reads back 1111 from frame 1, so the replaced write
    // did not reach the memory.
    faults.errorAnswer.at = 2;
    ControllerSession session(memory, faults);
    const auto replies = feed(session, "01WWRD00000,01,1111\r\n01WWRD00000,01,2222\r\n01WRDD00000,01\r\n");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].bytes, "11OK\r\n");
    EXPECT_EQ(replies[1].bytes, "11ER5200\r\n");
    EXPECT_EQ(replies[2].bytes, "11OK1111\r\n");

    // Any code and detail, in binary as the end code.
    faults.errorAnswer = {1, 0};
    faults.errorCode = 0x02;
    faults.errorDetail = 0x00;
    // This session shares the memory, where D0 still holds 1111. Its answer is the command with
    // the high bit set, code 02, a length of 1 and detail 00.
    ControllerSession binary(memory, faults);
    const Bytes frame = hexBytes("12 01 00 0A 00 04 00 00 00 00 00 01 33 33");
    EXPECT_EQ(binary.feed(frame.data(), frame.size()), hexBytes("92 02 00 01 00"));
    EXPECT_EQ(memory.word(1, "D", 0), 0x1111);
}

TEST_F(Faults, WrongCpuNamesTheNextCpuInAsciiAnswers) {
    FaultConfig faults;
    faults.wrongCpu.every = 1;
    ControllerSession session(memory, faults);
    // Correct answers would begin with 11, 14 and 12. The fault adds one to the CPU digit and
    // wraps after 4, which gives 12, 11 and 13.
    const auto replies = feed(session, "01WRDD00100,01\r\n04WRDD00100,01\r\n02WRDD00100,01\r\n");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].bytes, "12OK0000\r\n");
    EXPECT_EQ(replies[1].bytes, "11OK0000\r\n");
    EXPECT_EQ(replies[2].bytes, "13OK0000\r\n");
    // Binary answers carry no CPU: unchanged.
    const Bytes frame = hexBytes("11 01 00 08 00 04 00 00 00 65 00 01");
    EXPECT_EQ(session.feed(frame.data(), frame.size()), hexBytes("91 00 00 02 00 01"));
}

TEST_F(Faults, GarbageGoesBeforeOrInsteadOfTheAnswer) {
    FaultConfig before;
    before.garbage.at = 1;
    ControllerSession first(memory, before);
    auto replies = feed(first, reads(2));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].bytes, "~GARBAGE~" + answerTo(1));
    EXPECT_EQ(replies[1].bytes, answerTo(2));

    FaultConfig instead;
    instead.garbage.every = 2;
    instead.garbageBytes = {'\r', '\n', 0xFF};
    instead.garbageReplacesAnswer = true;
    ControllerSession second(memory, instead);
    replies = feed(second, reads(2));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].bytes, answerTo(1));
    EXPECT_EQ(replies[1].bytes, "\r\n\xFF");
}

TEST_F(Faults, DisconnectEndsTheSessionAtTheNthFrame) {
    struct Case {
        DisconnectMode mode;
        std::string second;  // what frame 2 gets before the line closes
    };
    // The answer to frame 2 has ten characters, so MidAnswer sends the first five, 11OK0.
    // InsteadOfAnswer still produces a reply, empty but with the disconnect flag set.
    for (const Case &c : {Case{DisconnectMode::AfterAnswer, answerTo(2)}, Case{DisconnectMode::InsteadOfAnswer, ""},
                          Case{DisconnectMode::MidAnswer, answerTo(2).substr(0, 5)}}) {
        SCOPED_TRACE(c.second);
        FaultConfig faults;
        faults.disconnectAfter = 2;
        faults.disconnectMode = c.mode;
        ControllerSession session(memory, faults);
        const auto replies = feed(session, reads(3));
        // Frame 3 was in the same buffer as frame 2, yet it gets no reply.
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].bytes, answerTo(1));
        EXPECT_FALSE(replies[0].disconnect);
        EXPECT_EQ(replies[1].bytes, c.second);
        EXPECT_TRUE(replies[1].disconnect);
        EXPECT_TRUE(session.disconnected());
        EXPECT_TRUE(feed(session, reads(1)).empty());
    }
}

TEST_F(Faults, DelayAndSplitShapeTheSelectedReplies) {
    FaultConfig faults;
    faults.delayMs = 300;
    // {0, 2} selects frame 2 alone, so frames 1 and 3 keep a delay of 0. An unsplit reply counts
    // as one piece.
    faults.delayFrames = {0, 2};
    faults.split.at = 1;
    faults.splitPieces = 3;
    faults.splitPauseMs = 7;
    ControllerSession session(memory, faults);
    const auto replies = feed(session, reads(3));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].delayMs, 0u);
    EXPECT_EQ(replies[0].pieces, 3u);
    EXPECT_EQ(replies[0].pauseMs, 7u);
    EXPECT_EQ(replies[1].delayMs, 300u);
    EXPECT_EQ(replies[1].pieces, 1u);
    EXPECT_EQ(replies[2].delayMs, 0u);
    // The session attaches the timing and the piece count but leaves the bytes whole; cutting them
    // is left to the server.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i].bytes, answerTo(i + 1));

    FaultConfig everyFrame;
    everyFrame.delayMs = 40;
    ControllerSession delayed(memory, everyFrame);
    for (const Captured &r : feed(delayed, reads(2))) EXPECT_EQ(r.delayMs, 40u);
}

// The same faults carried out by the server on a real line.
class ServedFaults : public Faults {
protected:
    // The server is kept in the member because it has to outlive this function. A second call
    // would replace it, so a further client connects through server->endpoints() instead.
    LineClient connect(const FaultConfig &faults) {
        SimOptions options;
        options.faults = faults;
        server = std::make_unique<Simulator>(options, shared);
        const SimEndpoints endpoints = server->start();
        return LineClient::tcp(endpoints.tcpPort);
    }

    // Separate from the memory of the base fixture, so D100 starts at 0 here. Tests hold it too
    // and set words while the server runs.
    std::shared_ptr<ControllerMemory> shared = std::make_shared<ControllerMemory>();
    std::unique_ptr<Simulator> server;
};

TEST_F(ServedFaults, DelayedAnswersKeepTheirOrderAndComeNoSooner) {
    FaultConfig faults;
    faults.delayMs = 150;
    LineClient client = connect(faults);
    shared->setWord(1, "D", 7, 0x0707);
    // Taken before the send, so the measured time includes the whole delay. Both checks are lower
    // bounds that a slow machine still meets.
    const auto sent = Clock::now();
    ASSERT_TRUE(client.send("01WRDD00007,01\r\n01WRDD00008,01\r\n"));
    EXPECT_EQ(client.readLine(), "11OK0707\r\n");
    EXPECT_GE(Clock::now() - sent, 150ms);
    EXPECT_EQ(client.readLine(), "11OK0000\r\n");
    // The second delay starts after the first answer.
    EXPECT_GE(Clock::now() - sent, 300ms);
}

TEST_F(ServedFaults, AnswersStillDelayedWhenTheClientStopsSendingAreDelivered) {
    FaultConfig faults;
    faults.delayMs = 100;
    LineClient client = connect(faults);
    ASSERT_TRUE(client.send("01WRDD00001,01\r\n01WRDD00002,01\r\n"));
    // The client ends its sending while the answers are held back. The server has to deliver both
    // before it closes the connection.
    client.finishSending();
    EXPECT_EQ(client.readLine(), "11OK0000\r\n");
    EXPECT_EQ(client.readLine(), "11OK0000\r\n");
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(ServedFaults, SplitAnswerArrivesInPiecesWithAPauseBetween) {
    FaultConfig faults;
    faults.split.every = 1;
    faults.splitPauseMs = 300;
    LineClient client = connect(faults);
    shared->setWord(1, "D", 100, 0x1234);
    // The answer is a four-byte header and two words, so the default split into two pieces cuts it
    // right behind the header.
    ASSERT_TRUE(client.send(hexBytes("11 01 00 08 00 04 00 00 00 64 00 02")));
    const Bytes first = client.readSome();
    const auto firstAt = Clock::now();
    EXPECT_EQ(first, hexBytes("91 00 00 04"));
    const Bytes rest = client.read(4);
    EXPECT_EQ(rest, hexBytes("12 34 00 00"));
    // The bound is below the pause of 300 ms because firstAt is read after the first piece has
    // arrived, possibly some time after it was sent.
    EXPECT_GE(Clock::now() - firstAt, 200ms);
}

TEST_F(ServedFaults, DroppedAnswerLeavesTheNextOneToCome) {
    FaultConfig faults;
    faults.drop.at = 1;
    LineClient client = connect(faults);
    shared->setWord(1, "D", 2, 0x0202);
    ASSERT_TRUE(client.send("01WRDD00001,01\r\n01WRDD00002,01\r\n"));
    EXPECT_EQ(client.readLine(), "11OK0202\r\n");
}

TEST_F(ServedFaults, DisconnectMidAnswerClosesTheConnectionOnly) {
    FaultConfig faults;
    faults.disconnectAfter = 2;
    faults.disconnectMode = DisconnectMode::MidAnswer;
    LineClient client = connect(faults);
    ASSERT_TRUE(client.send("01WRDD00001,01\r\n"));
    EXPECT_EQ(client.readLine(), "11OK0000\r\n");
    ASSERT_TRUE(client.send("01WRDD00001,01\r\n"));
    EXPECT_EQ(testing::textOf(client.read(5)), "11OK0");
    EXPECT_TRUE(client.closedByPeer());

    // A new client is a new line, counted from its own first frame.
    LineClient again = LineClient::tcp(server->endpoints().tcpPort);
    // This is frame 1 of the new connection, so it is answered in full although the old one had
    // reached its limit of 2.
    ASSERT_TRUE(again.send("01WRDD00001,01\r\n"));
    EXPECT_EQ(again.readLine(), "11OK0000\r\n");
}

}  // namespace
}  // namespace talven::sim
