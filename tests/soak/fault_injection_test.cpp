// Every way the receive path can fail, caused by the simulated controller on
// a real loopback line: each failed exchange ends with its documented
// internal error and host status, and the port's next request succeeds with
// its own data. And the one case the protocol cannot tell apart, an answer
// that comes after its request timed out: harmless when it arrives before
// the next frame goes out, whether the driver has already read it or the
// runtime still holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "host/host_runtime.h"
#include "runtime/talven_runtime.h"
#include "sim/simulator.h"
#include "soak_host.h"

namespace talven_soak {
namespace {

namespace sim = talven::sim;

// Short, so that the cases that wait for it stay quick; every answer the
// simulator gives on loopback takes a small fraction of it.
constexpr int16_t RESPONSE_TIMEOUT_MS = 400;
constexpr uint32_t LATE_MS = 2 * RESPONSE_TIMEOUT_MS;
constexpr int32_t DEVICE_D = 32;
// The exchange a case disturbs: the probe of the unit is frame 1, the first
// read frame 2.
constexpr uint32_t FAULTED_FRAME = 3;
constexpr std::size_t ASCII_WORD_ANSWER = 10;  // "11OK" four hex digits CR LF
constexpr std::size_t BINARY_WORD_ANSWER = 6;  // head and one big-endian word

enum class Settle {
    BYTES,      // every byte the controller sent has reached the driver
    RECONNECT,  // the runtime has made the connection again
};

struct ReceiveFault {
    const char *name;
    bool ascii;
    void (*configure)(sim::FaultConfig &faults);
    int32_t error;  // internal error of the disturbed request
    bool reported;  // no error-map row: reported to the runtime
    Settle settle;
    // Bytes the controller sends for the disturbed exchange: its answer
    // (unless the garbage replaces it) and the garbage.
    bool answerReplaced;
    std::size_t garbageBytes;
};

std::vector<uint8_t> repeated(uint8_t byte, std::size_t count) { return std::vector<uint8_t>(count, byte); }

const ReceiveFault RECEIVE_FAULTS[] = {
    {"AnswerAfterTheTimeOut", true,
     [](sim::FaultConfig &f) {
         f.delayFrames = {0, FAULTED_FRAME};
         f.delayMs = LATE_MS;
     },
     talven::ERR_TIMEOUT, true, Settle::BYTES, false, 0},
    {"BinaryAnswerAfterTheTimeOut", false,
     [](sim::FaultConfig &f) {
         f.delayFrames = {0, FAULTED_FRAME};
         f.delayMs = LATE_MS;
     },
     talven::ERR_TIMEOUT, true, Settle::BYTES, false, 0},
    {"NoAnswer", true,
     [](sim::FaultConfig &f) {
         f.drop = {0, FAULTED_FRAME};
     },
     talven::ERR_TIMEOUT, true, Settle::BYTES, true, 0},
    {"PartialFrameThenSilence", true,
     [](sim::FaultConfig &f) {
         f.split = {0, FAULTED_FRAME};
         f.splitPieces = 2;
         f.splitPauseMs = LATE_MS;
     },
     talven::ERR_TIMEOUT, true, Settle::BYTES, false, 0},
    {"BinaryPartialFrameThenSilence", false,
     [](sim::FaultConfig &f) {
         f.split = {0, FAULTED_FRAME};
         f.splitPieces = 2;
         f.splitPauseMs = LATE_MS;
     },
     talven::ERR_TIMEOUT, true, Settle::BYTES, false, 0},
    {"GarbageBeforeTheAnswer", true,
     [](sim::FaultConfig &f) {
         f.garbage = {0, FAULTED_FRAME};
     },
     talven::ERR_BAD_RESPONSE, false, Settle::BYTES, false, 9},
    // Four bytes that make a complete binary frame whose first byte lacks
    // the answer bit; the real answer behind them goes with that frame.
    {"BinaryGarbageHeader", false,
     [](sim::FaultConfig &f) {
         f.garbage = {0, FAULTED_FRAME};
         f.garbageBytes = {0x55, 0x00, 0x00, 0x00};
     },
     talven::ERR_BAD_RESPONSE, false, Settle::BYTES, false, 4},
    // No terminator in all the bytes the receive buffer holds.
    {"OverlongAsciiFrameFillsTheBuffer", true,
     [](sim::FaultConfig &f) {
         f.garbage = {0, FAULTED_FRAME};
         f.garbageBytes = repeated('A', PORT_BUFFER_BYTES);
         f.garbageReplacesAnswer = true;
     },
     talven::ERR_RX_OVERFLOW, false, Settle::BYTES, true, PORT_BUFFER_BYTES},
    // A terminator beyond the 219 bytes an answer may have before it.
    {"OverlongAsciiFrameWithItsTerminatorTooLate", true,
     [](sim::FaultConfig &f) {
         f.garbage = {0, FAULTED_FRAME};
         f.garbageBytes = repeated('A', 230);
         f.garbageBytes.push_back('\r');
         f.garbageBytes.push_back('\n');
         f.garbageReplacesAnswer = true;
     },
     talven::ERR_TIMEOUT, true, Settle::BYTES, true, 232},
    {"WrongCpu", true,
     [](sim::FaultConfig &f) {
         f.wrongCpu = {0, FAULTED_FRAME};
     },
     talven::ERR_WRONG_CPU, false, Settle::BYTES, false, 0},
    {"DisconnectMidFrame", true,
     [](sim::FaultConfig &f) {
         f.disconnectAfter = FAULTED_FRAME;
         f.disconnectMode = sim::DisconnectMode::MidAnswer;
     },
     RT_ERROR_CONNECTION_LOST, true, Settle::RECONNECT, false, 0},
    {"BinaryDisconnectMidFrame", false,
     [](sim::FaultConfig &f) {
         f.disconnectAfter = FAULTED_FRAME;
         f.disconnectMode = sim::DisconnectMode::MidAnswer;
     },
     RT_ERROR_CONNECTION_LOST, true, Settle::RECONNECT, false, 0},
    // The line goes away instead of answering: the runtime's read fails.
    {"ReadFailure", true,
     [](sim::FaultConfig &f) {
         f.disconnectAfter = FAULTED_FRAME;
         f.disconnectMode = sim::DisconnectMode::InsteadOfAnswer;
     },
     RT_ERROR_CONNECTION_LOST, true, Settle::RECONNECT, false, 0},
};

// Data events of a polled port, counted by the test instead of the driver.
std::atomic<int> polledDataEvents{0};
void countPolledData(int32_t) { polledDataEvents.fetch_add(1); }

// One simulated controller line with the faults of a case, the driver, and
// one open TCP port to it with unit 0 bound to CPU 1. With pollReceive the
// driver registers no data event: the test counts the port's data events
// itself and hands them to the driver with REQ_PORT_EVENT.
class ControllerLine {
public:
    ControllerLine(bool ascii, const sim::FaultConfig &faults, int32_t pollReceive = 0)
        : ascii_(ascii), poll_(pollReceive != 0) {
        simulator_ = startLine(faults, nullptr, &name_);
        driver_ = std::make_unique<DriverUnderTest>(RESPONSE_TIMEOUT_MS, pollReceive);
    }

    ::testing::AssertionResult start() {
        sim::ControllerMemory &memory = simulator_->memory();
        memory.setWord(1, "D", 1, 0x0001);
        memory.setWord(1, "D", 100, 0x1111);
        memory.setWord(1, "D", 200, 0x2222);
        memory.setWord(1, "D", 300, 0x3333);
        if (!driver_->loaded()) return ::testing::AssertionFailure() << "the driver refused to load";
        if (int32_t error = port_.open(name_, 1)) return ::testing::AssertionFailure() << "open: error " << error;
        if (poll_) {
            auto setEventProc = reinterpret_cast<PortSetEventProcFn>(HostRuntimeProcAddress(ORD_PORT_SET_EVENT_PROC));
            if (setEventProc(port_.handle, countPolledData, port_.number, PORT_EVENT_DATA) != 0)
                return ::testing::AssertionFailure() << "the runtime refused the test's data event";
        }
        WaitedRecord init;
        init.prepare(REQ_INIT_CHANNEL, port_.number);
        // A TCP channel completes on the connection event, not on data.
        if (!init.run()) return ::testing::AssertionFailure() << "no connection";
        if (init.record.error != 0) return ::testing::AssertionFailure() << "init channel: error " << init.record.error;
        WaitedRecord unit;
        unit.prepare(REQ_OPEN_UNIT, port_.number);
        setUnitText(unit, ascii_ ? "-C1 -F1" : "-C1 -F0");
        if (!exchange(unit)) return ::testing::AssertionFailure() << "the probe never ended";
        if (unit.record.error != 0 || unit.record.unit != 0)
            return ::testing::AssertionFailure()
                   << "open unit: error " << unit.record.error << ", unit " << unit.record.unit;
        return ::testing::AssertionSuccess();
    }

    void prepareRead(HostRecord &request, int32_t address) {
        request.prepare(REQ_READ, port_.number);
        request.record.unit = 0;
        request.record.dataType = DATA_WORDS;
        request.record.elementBits = 16;
        request.record.device = DEVICE_D;
        request.record.address = address;
        request.record.count = 1;
    }

    // Submits the request and waits for its end, handing a polled port's
    // data to the driver meanwhile.
    bool exchange(WaitedRecord &request) {
        request.rearm();
        int events = polledDataEvents.load();
        Driver(&request.record);
        if (!poll_) return request.waitEnded();
        return eventually([&] {
            if (request.completions() > 0) return true;
            int now = polledDataEvents.load();
            if (now != events) {
                events = now;
                portEvent();
            }
            return request.completions() > 0;
        });
    }

    bool read(WaitedRecord &request, int32_t address) {
        prepareRead(request, address);
        return exchange(request);
    }

    void portEvent() {
        DriverRequest request;
        std::memset(&request, 0, sizeof request);
        request.command = REQ_PORT_EVENT;
        request.port = port_.number;
        Driver(&request);
    }

    PortStatistics statistics() {
        PortStatistics block;
        std::memset(&block, 0, sizeof block);
        DriverRequest request;
        std::memset(&request, 0, sizeof request);
        request.command = REQ_STATISTICS;
        request.port = port_.number;
        request.buffer = &block;
        Driver(&request);
        return block;
    }

    int16_t handle() const { return port_.handle; }
    int16_t number() const { return port_.number; }
    std::size_t answerBytes() const { return ascii_ ? ASCII_WORD_ANSWER : BINARY_WORD_ANSWER; }

private:
    bool ascii_;
    bool poll_;
    std::string name_;
    // Torn down in reverse: the port closes while the driver and the
    // controller are still there.
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<DriverUnderTest> driver_;
    PortMemory port_;
};

void PrintTo(const ReceiveFault &fault, std::ostream *out) { *out << fault.name; }

class ReceiveFaultTest : public ::testing::TestWithParam<ReceiveFault> {};

TEST_P(ReceiveFaultTest, EndsWithItsErrorAndTheNextRequestSucceeds) {
    const ReceiveFault &fault = GetParam();
    sim::FaultConfig faults;
    fault.configure(faults);
    ControllerLine line(fault.ascii, faults);
    ASSERT_TRUE(line.start());

    WaitedRecord first;
    ASSERT_TRUE(line.read(first, 100));
    ASSERT_EQ(first.error(), 0);
    EXPECT_EQ(first.word(0), 0x1111);

    const uint64_t before = bytesDelivered(line.handle());
    WaitedRecord disturbed;
    ASSERT_TRUE(line.read(disturbed, 200)) << "the disturbed request never ended";
    EXPECT_EQ(disturbed.error(), fault.error) << std::hex << "internal error 0x" << disturbed.error();
    EXPECT_EQ(disturbed.hostStatus(), HOST_STATUS_FAILED);
    EXPECT_EQ(disturbed.word(0), 0) << "a failed read stores nothing";
    EXPECT_EQ(ErrorReports::instance().count(fault.error), fault.reported ? 1 : 0);
    EXPECT_EQ(ErrorReports::instance().total(), fault.reported ? 1 : 0);

    // What the controller still sends for the disturbed exchange arrives
    // before the next frame goes out, or goes with the lost connection.
    if (fault.settle == Settle::BYTES) {
        const std::size_t sent = (fault.answerReplaced ? 0 : line.answerBytes()) + fault.garbageBytes;
        EXPECT_TRUE(eventually([&] { return bytesDelivered(line.handle()) - before >= sent; }))
            << bytesDelivered(line.handle()) - before << " of " << sent << " bytes arrived";
    } else {
        EXPECT_TRUE(eventually([&] { return runtimePortCheck(line.handle()) == 0; })) << "no new connection";
    }

    WaitedRecord next;
    ASSERT_TRUE(line.read(next, 300));
    EXPECT_EQ(next.error(), 0) << std::hex << "internal error 0x" << next.error();
    EXPECT_EQ(next.hostStatus(), HOST_STATUS_OK);
    EXPECT_EQ(next.word(0), 0x3333) << "the next request holds its own answer";

    const PortStatistics counters = line.statistics();
    const bool decoded = fault.error == talven::ERR_BAD_RESPONSE || fault.error == talven::ERR_WRONG_CPU;
    EXPECT_EQ(counters.counters[STAT_TIMEOUTS], fault.error == talven::ERR_TIMEOUT ? 1u : 0u);
    EXPECT_EQ(counters.counters[STAT_TOTAL_RESPONSES], decoded ? 4u : 3u)
        << "the probe, the reads around, and the disturbed answer only when it was taken apart";
}

INSTANTIATE_TEST_SUITE_P(Faults, ReceiveFaultTest, ::testing::ValuesIn(RECEIVE_FAULTS),
                         [](const ::testing::TestParamInfo<ReceiveFault> &fault) { return fault.param.name; });

// The driver never reads the late answer here: the host polls, and does
// not poll while it waits for the time-out. The answer then sits in the
// runtime when the next frame is written, and the runtime drops it.
TEST(LateAnswerTest, TheRuntimeDropsALateAnswerItStillHoldsWhenTheNextFrameGoesOut) {
    sim::FaultConfig faults;
    faults.delayFrames = {0, FAULTED_FRAME};
    faults.delayMs = LATE_MS;
    ControllerLine line(true, faults, 1);
    ASSERT_TRUE(line.start());
    WaitedRecord first;
    ASSERT_TRUE(line.read(first, 100));
    ASSERT_EQ(first.error(), 0);

    WaitedRecord timedOut;
    line.prepareRead(timedOut, 200);
    const int events = polledDataEvents.load();
    Driver(&timedOut.record);
    ASSERT_TRUE(timedOut.waitEnded());
    EXPECT_EQ(timedOut.error(), talven::ERR_TIMEOUT);
    ASSERT_TRUE(eventually([&] { return polledDataEvents.load() != events; })) << "the late answer never came";

    const uint64_t before = bytesDelivered(line.handle());
    WaitedRecord next;
    ASSERT_TRUE(line.read(next, 300));
    EXPECT_EQ(next.error(), 0) << std::hex << "internal error 0x" << next.error();
    EXPECT_EQ(next.word(0), 0x3333);
    EXPECT_EQ(bytesDelivered(line.handle()) - before, ASCII_WORD_ANSWER) << "only the next request's own answer";
}

// Withdrawing the request in flight (REQ_FLUSH, REQ_CLOSE_UNIT, REQ_CANCEL)
// leaves its answer on its way, and the driver sends the next frame at
// once: the withdrawn answer is then taken for the next request's, as a
// late answer would be. Disabled until the driver holds the port after such
// a withdrawal until the answer has come or the response time-out has
// passed; the soak's host waits that long itself.
TEST(LateAnswerTest, TheAnswerOfAFlushedRequestInFlightIsNotTakenForTheNext) {
    sim::FaultConfig faults;
    faults.delayFrames = {0, FAULTED_FRAME};
    faults.delayMs = RESPONSE_TIMEOUT_MS / 4;  // within the time-out
    ControllerLine line(true, faults);
    ASSERT_TRUE(line.start());
    WaitedRecord first;
    ASSERT_TRUE(line.read(first, 100));

    WaitedRecord flushed;
    line.prepareRead(flushed, 200);
    Driver(&flushed.record);
    DriverRequest flush;
    std::memset(&flush, 0, sizeof flush);
    flush.command = REQ_FLUSH;
    flush.port = line.number();
    Driver(&flush);
    ASSERT_EQ(flushed.hostStatus(), HOST_STATUS_WITHDRAWN);

    WaitedRecord next;
    ASSERT_TRUE(line.read(next, 300));
    EXPECT_EQ(next.error(), 0);
    EXPECT_EQ(next.word(0), 0x3333) << "0x2222 is the flushed request's answer";
}

// A host that retries a failed request from its own completion. The
// time-out fails every request still pending when its callbacks return,
// the resubmitted ones too; with two such requests it never ends, and the
// timer thread goes round under the port's lock. Disabled until the
// time-out fails only what was pending when it expired.
TEST(TimeOutTest, RequestsResubmittedFromTheirTimeOutAreNotFailedAgainAtOnce) {
    sim::FaultConfig faults;
    faults.drop = {0, FAULTED_FRAME};
    ControllerLine line(true, faults);
    ASSERT_TRUE(line.start());
    WaitedRecord first;
    ASSERT_TRUE(line.read(first, 100));
    WaitedRecord timedOut;
    line.prepareRead(timedOut, 200);
    Driver(&timedOut.record);

    constexpr int LIMIT = 1000;  // a bound of the test's own, so that it ends
    std::atomic<int> failures{0}, successes{0};
    HostRecord retrying[2];
    for (HostRecord &request : retrying) {
        line.prepareRead(request, 300);
        request.ended = [&](HostRecord &ended) {
            if (ended.error() == 0)
                ++successes;
            else if (++failures < LIMIT)
                Driver(&ended.record);
        };
        Driver(&request.record);
    }
    ASSERT_TRUE(timedOut.waitEnded());
    EXPECT_TRUE(eventually([&] { return successes.load() == 2 || failures.load() >= LIMIT; }));
    EXPECT_EQ(successes.load(), 2);
    EXPECT_LE(failures.load(), 2) << "each failed once by the time-out, then answered";
}

}  // namespace
}  // namespace talven_soak
