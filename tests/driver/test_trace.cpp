// Trace modes, the ASCII mark of the length word, and statistics.
#include <gtest/gtest.h>
#include <string.h>

#include "fixture/harness.h"
#include "framework/error_codes.h"

using namespace talven_test;

namespace {

// Collects what the driver hands to its trace function and compares it with the trace mode in
// force. A test installs the recording function through a set-trace request, runs exchanges on the
// port and reads the recorded lines back. The lines live in one static list that outlasts a test,
// so installing the function also empties it. The last test leaves tracing aside and checks the
// statistics that the same exchanges produce.
struct TraceLine {
    std::string label;
    std::string bytes;
    int16_t lengthWord;
};

// The trace function gets no context argument, so the list must be reachable without one.
std::vector<TraceLine> &traced() {
    static std::vector<TraceLine> lines;
    return lines;
}

// The low 14 bits of the length word are the byte count: 0x4010 & 0x3FFF = 16. The word is stored
// unmasked as well, so that tests can check the mark in its upper bits. The bytes are copied and
// stay valid whatever becomes of the driver's buffer.
int recordTrace(const char *label, const uint8_t *bytes, int16_t lengthWord) {
    const int length = lengthWord & 0x3FFF;
    traced().push_back(
        {label, std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length)), lengthWord});
    return 0;
}

std::string labels() {
    std::string all;
    for (const TraceLine &line : traced()) all += (all.empty() ? "" : ",") + line.label;
    return all;
}

class TraceTest : public DriverTest {
protected:
    TestPort &asciiPort() {
        TestPort &port = openPort("COM1");
        bindUnit(port, 0, 1, true);
        return port;
    }
    void setTrace(TestPort &port, int mode, bool on = true) {
        TestRequest &request = newRequest(REQ_SET_TRACE, port.number);
        request.request.unit = static_cast<int16_t>(0x300 | mode);  // only the low byte counts
        CompletionProc proc;
        TraceProc trace = on ? recordTrace : nullptr;
        // The request has no field of its own for a trace function; it travels in the completion
        // field. The two pointer types differ, so the bits are copied instead of converted. With
        // tracing off the pointer is null.
        memcpy(&proc, &trace, sizeof proc);
        request.request.completion = proc;
        call(request);
        EXPECT_EQ(request.request.busy, 0);
        EXPECT_EQ(FIELD(request.request.hostStatus), 0);
        // Clearing comes last, so that lines from an earlier case or from the request itself do
        // not count.
        traced().clear();
    }
    // A read, a write and a probe answered, then a read that times out.
    void exchange(TestPort &port) {
        // Four frames go out, three are answered and one times out. Mode 0 therefore yields 4 + 3
        // + 1 = 8 lines, and the statistics test expects 4 requests, 3 responses and 1 time-out.
        read(port, 0, 32, 1, 1);
        runtime().deliver(port.handle, "11OK0001\r\n");
        write(port, 0, 32, 1, {5});
        runtime().deliver(port.handle, "11OK\r\n");
        TestRequest &probe = newRequest(REQ_PROBE_UNIT, port.number);
        call(probe);
        runtime().deliver(port.handle, "11OK0002\r\n");
        read(port, 0, 32, 2, 1);
        // An incomplete frame stays in the buffer, so the read is still open when its timer fires.
        runtime().deliver(port.handle, "11O", true);
        host().fire(responseTimer(port));
    }
};

TEST_F(TraceTest, ModesFilterWhatIsHandedToTheTraceFunction) {
    struct ModeCase {
        int mode;
        const char *labels;
    };
    // Mode 1 leaves four of the eight lines. Mode 2 shows just the failed exchange, its sent frame
    // under another label. Modes 3 and 200 show nothing; 200 also proves that values above the
    // known modes are accepted quietly.
    const ModeCase cases[] = {
        {0, "Transmit,Received,Transmit,Received,Transmit,Received,Transmit,Timeout"},
        {1, "Transmit,Received,Transmit,Received"},
        {2, "ERROR: Transmit,Timeout"},
        {3, ""},
        {200, ""},
    };
    for (const ModeCase &c : cases) {
        TestPort &port = asciiPort();
        setTrace(port, c.mode);
        exchange(port);
        EXPECT_EQ(labels(), c.labels) << "mode " << c.mode;
        closePort(port);
    }
}

TEST_F(TraceTest, NoTraceFunctionTracesNothing) {
    TestPort &port = asciiPort();
    setTrace(port, 0, false);
    exchange(port);
    EXPECT_TRUE(traced().empty());
}

TEST_F(TraceTest, TracesCarryTheFramesAndTheAsciiMark) {
    TestPort &port = asciiPort();
    setTrace(port, 0);
    read(port, 0, 32, 100, 2);
    runtime().deliver(port.handle, "11OK00010002\r\nXY");
    ASSERT_EQ(traced().size(), 2u);
    EXPECT_EQ(traced()[0].bytes, "01WRDD00100,02\r\n");
    // The frame is 14 characters plus CR LF, 16 bytes, with 0x4000 added as the ASCII mark.
    EXPECT_EQ(traced()[0].lengthWord, 0x4000 + 16);
    EXPECT_EQ(traced()[1].label, "Received");
    EXPECT_EQ(traced()[1].bytes, "11OK00010002\r\nXY") << "every byte held, terminator and what follows";

    TestRequest &init = newRequest(REQ_INIT_CHANNEL, port.number);
    call(init);
    ASSERT_EQ(traced().size(), 3u);
    EXPECT_EQ(traced()[2].label, "Init Channel");
    // A channel start sends no bytes, yet the mark is still set: length 0 gives 0x4000.
    EXPECT_EQ(traced()[2].lengthWord, 0x4000);
}

TEST_F(TraceTest, ModeTwoShowsTheSentFrameBeforeATimeOutAndTracesAShortWrite) {
    TestPort &port = asciiPort();
    setTrace(port, 2);
    read(port, 0, 32, 7, 1);
    runtime().deliver(port.handle, "11O");
    EXPECT_TRUE(traced().empty()) << "nothing while exchanges succeed";
    host().fire(responseTimer(port));
    ASSERT_EQ(traced().size(), 2u);
    EXPECT_EQ(traced()[0].label, "ERROR: Transmit");
    EXPECT_EQ(traced()[0].bytes, "01WRDD00007,01\r\n");
    EXPECT_EQ(traced()[1].label, "Timeout");
    EXPECT_EQ(traced()[1].bytes, "11O");
    traced().clear();
    // A short write is traced at once as a plain "Transmit", without waiting for the time-out that
    // would bring the error label.
    runtime().port(port.handle).shortWriteBy = 1;
    read(port, 0, 32, 8, 1);
    ASSERT_EQ(traced().size(), 1u);
    EXPECT_EQ(traced()[0].label, "Transmit");
}

// A binary request frame is 12 bytes long and its length word is exactly 12, with no upper bit
// set.
TEST_F(TraceTest, BinaryPortsCarryNoMark) {
    TestPort &port = openPort("COM2");
    bindUnit(port, 0, 1, false);
    setTrace(port, 0);
    read(port, 0, 32, 100, 2);
    ASSERT_EQ(traced().size(), 1u);
    EXPECT_EQ(traced()[0].lengthWord, 12);
}

TEST_F(TraceTest, StatisticsAreCopiedAndOptionallyReset) {
    TestPort &port = asciiPort();
    exchange(port);
    auto copyWithReset = [&](int16_t reset) {
        TestRequest &request = newRequest(REQ_STATISTICS, port.number);
        request.request.unit = reset;
        call(request);
        EXPECT_EQ(request.completions, 1);
        PortStatistics copy;
        memcpy(&copy, request.buffer.data(), sizeof copy);
        EXPECT_STREQ(copy.names[0], "Total Requests");
        EXPECT_STREQ(copy.names[1], "Total Responses");
        EXPECT_EQ(copy.names[2], nullptr);
        return copy;
    };
    // The first pass copies without a reset, so the second must find the same numbers; this also
    // shows that statistics requests do not count as requests. The second pass copies first and
    // clears afterwards, which is why zeros appear only in the third copy.
    for (int16_t reset : {int16_t(0), int16_t(2)}) {
        PortStatistics copy = copyWithReset(reset);
        EXPECT_EQ(copy.counters[STAT_TIMEOUTS], 1u) << "before the reset";
        EXPECT_EQ(copy.counters[STAT_TOTAL_REQUESTS], 4u);
        EXPECT_EQ(copy.counters[STAT_TOTAL_RESPONSES], 3u);
    }
    PortStatistics after = copyWithReset(0);
    for (uint32_t counter : after.counters) EXPECT_EQ(counter, 0u);
}

}  // namespace
