// Cutting answers out of the received bytes and routing them.
#include <gtest/gtest.h>

#include "fixture/harness.h"
#include "framework/error_codes.h"

using namespace talven_test;

namespace {

// Checks how the driver finds answer frames among the bytes a port has received and which request
// gets them. A test opens a port, submits a read so that a request is in flight, hands bytes to
// the runtime, then looks at the request's completion count, error and words and at the port
// record's receive count. ASCII answers end at CR LF, binary ones at a length they carry. Bytes
// collect in the port's buffer between deliveries, so the order of reads, deliveries and timer
// firings decides the outcome.
class ReceiveTest : public DriverTest {
protected:
    // Opens a port anew on each call, so a test that loops must close the port before the next
    // pass. The unit is bound with number 1, which is why the answers in these tests begin with
    // "11".
    TestPort &asciiPort() {
        TestPort &port = openPort("A");
        bindUnit(port, 0, 1, true);
        return port;
    }
    TestPort &binaryPort() {
        TestPort &port = openPort("B");
        bindUnit(port, 0, 1, false);
        return port;
    }
    void deliver(TestPort &port, const std::string &text) { runtime().deliver(port.handle, text); }
    void deliver(TestPort &port, const Bytes &bytes) { runtime().deliver(port.handle, bytes); }
};

// The answer is 10 bytes long. A split at 3 cuts the header ("11O"), at 5 the data ("11OKA"), and
// at 9 it falls between CR and LF, so the last piece is a lone LF.
TEST_F(ReceiveTest, AnAsciiAnswerInPiecesIsDecodedOnceWhenComplete) {
    for (size_t split : {size_t(3), size_t(5), size_t(9)}) {
        TestPort &port = asciiPort();
        TestRequest &request = read(port, 0, 32, 100, 1);
        const std::string answer = "11OKABCD\r\n";
        deliver(port, answer.substr(0, split));
        EXPECT_EQ(request.completions, 0) << split;
        EXPECT_EQ(FIELD(port.record->rxCount), static_cast<int16_t>(split)) << "the piece stays in the buffer";
        deliver(port, answer.substr(split));
        EXPECT_EQ(request.completions, 1) << split;
        EXPECT_EQ(request.word(0), 0xABCD);
        EXPECT_EQ(FIELD(port.record->rxCount), 0);
        closePort(port);
    }
}

// The third and fourth bytes give the length, 4, so the frame is 4 + 4 = 8 bytes. After the second
// delivery 7 bytes are held and the request still waits; 0xCD completes it, and 0xEE 0xFF are
// dropped rather than kept for a later frame.
TEST_F(ReceiveTest, ABinaryAnswerWaitsForItsLengthAndDropsWhatFollows) {
    TestPort &port = binaryPort();
    TestRequest &request = read(port, 0, 32, 100, 2);
    deliver(port, Bytes{0x91, 0x00, 0x00, 0x04});
    EXPECT_EQ(request.completions, 0);
    deliver(port, Bytes{0x12, 0x34, 0xAB});
    EXPECT_EQ(request.completions, 0);
    deliver(port, Bytes{0xCD, 0xEE, 0xFF});
    EXPECT_EQ(request.completions, 1);
    EXPECT_EQ(request.word(0), 0x1234);
    EXPECT_EQ(request.word(1), 0xABCD);
    EXPECT_EQ(FIELD(port.record->rxCount), 0);
}

// One request in flight can own one answer. The first frame ends the read, the rest of the buffer
// goes with it, and the response counter rises by 1, not 2.
TEST_F(ReceiveTest, TwoAnswersInOneReadServeOnlyTheOldestRequest) {
    TestPort &port = asciiPort();
    TestRequest &first = read(port, 0, 32, 1, 1);
    deliver(port, "11OK0001\r\n11OK0002\r\n");
    EXPECT_EQ(first.word(0), 1);
    EXPECT_EQ(port.record->statistics.counters[STAT_TOTAL_RESPONSES], 1u);
    TestRequest &second = read(port, 0, 32, 2, 1);
    EXPECT_EQ(second.completions, 0) << "the second answer was discarded with the first";
}

TEST_F(ReceiveTest, TerminatorRules) {
    struct Case {
        const char *bytes;
        bool complete;
        uint16_t word;
    };
    const Case cases[] = {
        {"11OK\r0004\r\n", true, 0},  // CR alone: the data is "\r000", counted 0
        {"11OK0005\r", false, 0},
        {"11OK0006\r\n", true, 6},
    };
    // A fresh port for each case keeps the unfinished request and the bytes of the second case
    // away from the third.
    for (const Case &c : cases) {
        TestPort &port = asciiPort();
        TestRequest &request = read(port, 0, 32, 1, 1);
        deliver(port, c.bytes);
        EXPECT_EQ(request.completions, c.complete ? 1 : 0) << c.bytes;
        if (c.complete) {
            EXPECT_EQ(request.word(0), c.word) << c.bytes;
        }
        closePort(port);
    }
    // A frame that starts with CR LF ends at the next terminator and fails
    // its header check.
    TestPort &port = asciiPort();
    TestRequest &request = read(port, 0, 32, 1, 1);
    deliver(port, "\r\n11OK0003\r\n");
    EXPECT_EQ(FIELD(request.request.error), talven::ERR_BAD_RESPONSE);
}

// The terminator comes after two bytes, too few for the unit's digits and "OK". The request still
// ends instead of waiting for its time-out, and its buffer stays untouched.
TEST_F(ReceiveTest, AFrameOfFewerThanFourBytesFailsAsAMalformedAnswer) {
    TestPort &port = asciiPort();
    TestRequest &request = read(port, 0, 32, 1, 1);
    deliver(port, "11\r\nxx");
    EXPECT_EQ(request.completions, 1);
    EXPECT_EQ(FIELD(request.request.error), talven::ERR_BAD_RESPONSE);
    EXPECT_EQ(request.buffer[0], 0);
}

TEST_F(ReceiveTest, A270ByteBufferWithoutAFrameOverflows) {
    TestPort &port = asciiPort();
    TestRequest &request = read(port, 0, 32, 1, 1);
    // 269 bytes without a terminator are still held. The next piece brings the total to 272, so
    // 'B' fills the last place and the CR LF behind it cannot save the frame.
    deliver(port, std::string(269, 'A'));
    EXPECT_EQ(request.completions, 0);
    deliver(port, std::string("B\r\n"));
    EXPECT_EQ(request.completions, 1);
    EXPECT_EQ(FIELD(request.request.error), talven::ERR_RX_OVERFLOW);
    EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_FAILED);
    EXPECT_EQ(FIELD(port.record->portStatus), talven::ERR_RX_OVERFLOW);
    EXPECT_FALSE(host().timer(responseTimer(port)).armed);
    // The port recovers with the next send.
    TestRequest &next = read(port, 0, 32, 2, 1);
    deliver(port, "11OK0002\r\n");
    EXPECT_EQ(FIELD(next.request.error), 0);
    EXPECT_EQ(next.word(0), 2);
}

TEST_F(ReceiveTest, AFailedReadCompletesWithItsCodeAndDrainsThePort) {
    TestPort &port = asciiPort();
    TestRequest &request = read(port, 0, 32, 1, 1);
    // The first two deliveries pass false and leave their bytes waiting; the empty third one sets
    // the driver going. The read then fails with code 10, and the driver must also empty the port,
    // or "more" would stand in front of the next answer.
    runtime().failNextRead(port.handle, 10);
    runtime().deliver(port.handle, "garbage", false);
    runtime().deliver(port.handle, "more", false);
    runtime().deliver(port.handle, Bytes{}, true);
    EXPECT_EQ(request.completions, 1);
    EXPECT_EQ(FIELD(request.request.error), 10);
    EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_UNIT_ADDRESS);
    EXPECT_TRUE(runtime().port(port.handle).pieces.empty()) << "drained";
    TestRequest &next = read(port, 0, 32, 2, 1);
    deliver(port, "11OK0002\r\n");
    EXPECT_EQ(FIELD(next.request.error), 0);
}

// After a time-out the port status is set, so bytes are stored without a search for a frame. The
// next send clears them; otherwise 0001 would be handed to the second read.
TEST_F(ReceiveTest, ALateAnswerAfterATimeOutIsNeverDecoded) {
    TestPort &port = asciiPort();
    TestRequest &timedOut = read(port, 0, 32, 1, 1);
    host().fire(responseTimer(port));
    deliver(port, "11OK0001\r\n");
    EXPECT_EQ(timedOut.completions, 1);
    EXPECT_EQ(FIELD(timedOut.request.error), talven::ERR_TIMEOUT);
    EXPECT_EQ(FIELD(port.record->rxCount), 10) << "appended, not examined";
    TestRequest &next = read(port, 0, 32, 2, 1);
    EXPECT_EQ(next.completions, 0) << "the late bytes were cleared by the send";
    deliver(port, "11OK0002\r\n");
    EXPECT_EQ(next.word(0), 2);
}

TEST_F(ReceiveTest, AFrameWithNothingInFlightCountsAndCompletesNothing) {
    TestPort &port = asciiPort();
    deliver(port, "11OK0001\r\n");
    EXPECT_EQ(port.record->statistics.counters[STAT_TOTAL_RESPONSES], 0u);
    EXPECT_EQ(FIELD(port.record->rxCount), 0);
}

TEST_F(ReceiveTest, PortEventsClearBusyWithoutCompletion) {
    TestPort &port = asciiPort();
    TestRequest &request = read(port, 0, 32, 1, 1);
    // With false the bytes stay unread until the port event request below makes the driver fetch
    // them. That event ends by losing its busy mark alone, while the read it serves completes
    // normally.
    runtime().deliver(port.handle, "11OK0001\r\n", false);
    TestRequest &event = newRequest(REQ_PORT_EVENT, port.number);
    call(event);
    EXPECT_EQ(event.request.busy, 0);
    EXPECT_EQ(event.completions, 0);
    EXPECT_EQ(request.completions, 1);
}

TEST_F(ReceiveTest, BytesForAChannelStartFailItWith15) {
    TestPort &port = openPort("T", 2, "TCPIP");
    bindUnit(port, 0, 1, true);
    TestRequest &init = newRequest(REQ_INIT_CHANNEL, port.number);
    init.request.unit = 77;  // never used as a unit index
    call(init);
    // A channel start expects no answer frame, so a well-formed read answer fails it too. The
    // frame counts both as a response and as an unexpected one.
    deliver(port, "11OK0001\r\n");
    EXPECT_EQ(init.completions, 1);
    EXPECT_EQ(FIELD(init.request.error), talven::ERR_NO_FRAME);
    EXPECT_EQ(port.record->statistics.counters[STAT_UNEXPECTED_RESPONSES], 1u);
    EXPECT_EQ(port.record->statistics.counters[STAT_TOTAL_RESPONSES], 1u);
}

}  // namespace
