// Opening and closing ports, channel start, parameters.
#include <gtest/gtest.h>
#include <string.h>

#include "fixture/harness.h"
#include "framework/driver_info.h"
#include "framework/error_codes.h"
#include "port/port_lifecycle.h"
#include "port/port_table.h"
#include "port/transmission.h"

using namespace talven_test;

namespace {

class PortOpenTest : public DriverTest {};

TEST_F(PortOpenTest, PortsTakeTheLowestFreeSlot) {
    TestPort &first = openPort("COM1");
    TestPort &second = openPort("COM2");
    EXPECT_EQ(first.number, 0);
    EXPECT_EQ(second.number, 1);
    EXPECT_EQ(closePort(first), 7);
    EXPECT_EQ(talven::portInSlot(0), nullptr);
    // Slot 1 is still taken here, so getting 0 shows that the search starts from the bottom again
    // and does not go on after the last slot used.
    TestPort &again = openPort("COM3");
    EXPECT_EQ(again.number, 0);
    EXPECT_EQ(talven::portInSlot(0), again.record);
}

TEST_F(PortOpenTest, AThirtyThirdPortFailsWith17AndTheMessage) {
    for (int i = 0; i < MAX_PORTS; ++i) openPort("P" + std::to_string(i));
    TestRequest &request = openPortRequest("ONE-TOO-MANY");
    // A preset value that is no slot number makes any write to the field visible.
    request.request.port = 77;
    std::string shown = captureMessages([&] { call(request); });
    EXPECT_EQ(FIELD(request.request.error), talven::ERR_NO_SLOT);
    EXPECT_EQ(FIELD(request.request.hostStatus), HOST_STATUS_FAILED);
    EXPECT_EQ(FIELD(request.request.port), 77) << "the port field is left as it came";
    // The message prints the code in hexadecimal: 17 becomes 0x11.
    EXPECT_EQ(shown, "(default)|TALVEN : Error 0x11 on opening 'ONE-TOO-MANY'");
    EXPECT_EQ(request.completions, 1);
}

// A host may open a port again on record memory it used before, without
// zeroing it; what the memory held must not decide how the port behaves.
TEST_F(PortOpenTest, AReopenedRecordStartsFromAKnownState) {
    // Both passes take the same path of read, flush and close; the second one then overwrites the
    // record as well.
    const char *const cases[] = {"flushed with a frame in flight, then closed", "memory full of garbage"};
    for (const char *what : cases) {
        TestPort &first = openPort(std::string("A-") + what);
        bindUnit(first, 0, 1, true);
        read(first, 0, 32, 1, 1);
        TestRequest &flush = newRequest(REQ_FLUSH, first.number);
        call(flush);
        ASSERT_EQ(closePort(first), 7) << what;
        // Pointer comparison is enough, because what is copied from the array itself. The fill has
        // to wait until the port is closed, as the driver works in this memory while the port is
        // open.
        if (what == cases[1]) memset(first.record, 0xA5, sizeof(PortRecord));

        runtime().boardTypes["B"] = "SERIAL";
        // Handing over first.record is the point of the case: the new port gets the memory the
        // closed one used.
        TestRequest &open = openPortRequest("B", 4, first.record);
        call(open);
        ASSERT_EQ(FIELD(open.request.error), 0) << what;
        TestPort &again = ports_.back();
        // The port is opened by a plain request and not through openPort, so number and handle are
        // filled in by hand before the helpers below can use them.
        again.number = open.request.port;
        again.handle = runtime().handleOf("B");
        bindUnit(again, 0, 1, true);
        TestRequest &request = read(again, 0, 32, 7, 1);
        // A leftover mark of a frame in flight would hold this request back and leave the count at
        // 0.
        ASSERT_EQ(runtime().writeCount(again.handle), 1u) << what << ": the first request goes out";
        runtime().deliver(again.handle, "11OK0007\r\n");
        EXPECT_EQ(request.completions, 1) << what;
        EXPECT_EQ(FIELD(request.request.error), 0) << what;
        EXPECT_EQ(request.word(0), 7) << what;
        const PortStatistics &stats = again.record->statistics;
        EXPECT_EQ(stats.counters[STAT_TOTAL_REQUESTS], 1u) << what << ": counters start at zero";
        EXPECT_EQ(stats.counters[STAT_TIMEOUTS], 0u) << what;
        EXPECT_EQ(again.record->traceCallback, nullptr) << what;
        EXPECT_EQ(closePort(again), 7) << what;
        // The next pass starts with no timer left over from this one.
        EXPECT_EQ(host().liveTimers(), 0u) << what;
    }
}

TEST_F(PortOpenTest, ARecordThatAnOpenPortHoldsIsRefused) {
    TestPort &first = openPort("COM1");
    bindUnit(first, 0, 1, true);
    // A copy of the whole record, taken after the unit is bound, so that the memcmp below notices
    // a write to any field by the refused open.
    const PortRecord before = *first.record;
    TestRequest &second = openPortRequest("COM2", 4, first.record);
    second.request.port = 55;
    const std::string shown = captureMessages([&] { call(second); });
    EXPECT_EQ(FIELD(second.request.error), talven::ERR_RECORD_IN_USE);
    EXPECT_EQ(FIELD(second.request.hostStatus), HOST_STATUS_FAILED);
    EXPECT_EQ(FIELD(second.request.port), 55) << "no slot was assigned";
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(shown, "(default)|TALVEN : Error 0x25 on opening 'COM2'");
    // The refusal has to come before the runtime is asked to open anything, or a port would stay
    // open there with no slot to close it from.
    EXPECT_EQ(runtime().handleOf("COM2"), -1) << "the runtime's port was never opened";
    EXPECT_EQ(memcmp(&before, first.record, sizeof before), 0) << "the open port's record is untouched";
    // The first port still works.
    TestRequest &request = read(first, 0, 32, 3, 1);
    // The answer still reaches the first port through its own handle, so its event procedure and
    // its slot have survived the refused open.
    runtime().deliver(first.handle, "11OK0003\r\n");
    EXPECT_EQ(FIELD(request.request.error), 0);
    EXPECT_EQ(request.word(0), 3);
    // Once closed, the record may be opened again.
    closePort(first);
    TestRequest &third = openPortRequest("COM3", 4, first.record);
    call(third);
    EXPECT_EQ(FIELD(third.request.error), 0);
}

// One way for an open to fail, with what must be left afterwards. A refusedKind of 0 refuses no
// event, and a failCreateFrom of -1 lets each timer be created; 0, 1 and 2 make creation fail from
// the first, second or third timer on. The rows about the connection need a TCPIP board, since a
// serial port has neither that event nor that timer.
struct OpenFailure {
    const char *what;
    int16_t openResult;
    int16_t refusedKind;
    int failCreateFrom;
    const char *board;
    int32_t error;
    size_t timersLeft;
};

TEST_F(PortOpenTest, EachFailedStepReleasesWhatItSetUp) {
    const OpenFailure cases[] = {
        {"port open refused", 5, 0, -1, "SERIAL", 5, 0},
        {"negative runtime error", -3, 0, -1, "SERIAL", -3, 0},
        {"data event refused", 0, PORT_EVENT_DATA, -1, "SERIAL", talven::ERR_EVENT_PROC, 0},
        {"connection event refused", 0, PORT_EVENT_CONNECTED, -1, "TCPIP", talven::ERR_EVENT_PROC, 0},
        {"first timer fails", 0, 0, 0, "SERIAL", talven::ERR_TIMER, 0},
        {"second timer fails", 0, 0, 1, "SERIAL", talven::ERR_TIMER, 0},
        {"connection timer fails", 0, 0, 2, "TCPIP", talven::ERR_TIMER, 0},
    };
    for (const OpenFailure &c : cases) {
        // Both fakes start afresh for each row; otherwise a refused event kind or a failing timer
        // would carry over into the next one.
        runtime().reset();
        host().reset();
        runtime().openResults["X"] = c.openResult;
        if (c.refusedKind != 0) runtime().refusedEventKinds.insert(c.refusedKind);
        runtime().boardTypes["X"] = c.board;
        host().failCreateFrom = c.failCreateFrom;
        TestRequest &request = openPortRequest("X");
        std::string shown = captureMessages([&] { call(request); });
        EXPECT_EQ(FIELD(request.request.error), c.error) << c.what;
        // Unlike a full table or a record in use, these failures come after a slot was chosen, so
        // the field does change. It is 0 in each row because the row before gave the slot back.
        EXPECT_EQ(FIELD(request.request.port), 0) << c.what << ": the slot tried";
        EXPECT_EQ(talven::portInSlot(0), nullptr) << c.what;
        EXPECT_EQ(host().liveTimers(), c.timersLeft) << c.what;
        EXPECT_NE(shown.find("on opening 'X'"), std::string::npos) << c.what;
        EXPECT_TRUE(runtime().paramReads.empty()) << c.what << ": parameters are read only on success";
        const int16_t handle = runtime().handleOf("X");
        // Where the runtime refused the open there is no handle, and so no procedures to look up.
        if (handle >= 0) {
            for (PortEventProc proc : runtime().registeredProcs(handle)) EXPECT_EQ(proc, nullptr) << c.what;
        }
    }
    // A negative code prints as the 32-bit value, on every width.
    runtime().reset();
    runtime().openResults["N"] = -1;
    TestRequest &negative = openPortRequest("N");
    // The code is widened with its sign: -1 becomes 0xffffffff, not 0xffff.
    EXPECT_EQ(captureMessages([&] { call(negative); }), "(default)|TALVEN : Error 0xffffffff on opening 'N'");
}

// Letter case is ignored, but the whole name has to match: a trailing blank or a shorter name
// makes the port an ordinary one, without connection event or timer.
TEST_F(PortOpenTest, TcpIpBoardsAreRecognisedInAnyCase) {
    const std::pair<const char *, bool> boards[] = {
        {"TCPIP", true}, {"tcpip", true}, {"TcpIp", true},   {"TCPIP ", false},
        {"TCP", false},  {"", false},     {"SERIAL", false},
    };
    for (const auto &board : boards) {
        TestPort &port = openPort(std::string("B") + board.first, 2, board.first);
        EXPECT_EQ(port.record->isTcpIp, board.second ? 1 : 0) << board.first;
        EXPECT_EQ(connectionTimer(port) >= 0, board.second) << board.first;
        auto procs = runtime().registeredProcs(port.handle);
        EXPECT_EQ(procs[PORT_EVENT_CONNECTED] != nullptr, board.second) << board.first;
        closePort(port);
        EXPECT_EQ(host().liveTimers(), 0u) << board.first;
        // The variable holds a copy from before the close, so the procedures are fetched again.
        procs = runtime().registeredProcs(port.handle);
        EXPECT_EQ(procs[PORT_EVENT_DATA], nullptr);
        EXPECT_EQ(procs[PORT_EVENT_CONNECTED], nullptr);
    }
}

TEST_F(PortOpenTest, ParametersAreReadAtEachSuccessfulOpen) {
    runtime().params["ConnTimeout"] = 1500;
    runtime().params["MaxTimeouts"] = 9;
    openPort("COM1");
    const std::vector<std::string> order = {"TALVEN/MaxTimeouts", "TALVEN/ConnTimeout", "TALVEN/MaxOutStanding"};
    // The order is checked along with the names, and the names are spelled exactly as the runtime
    // is asked for them, capital S in MaxOutStanding included.
    EXPECT_EQ(runtime().paramReads, order);
    EXPECT_EQ(talven::driverParameters().connTimeout, 1500);
    EXPECT_EQ(talven::driverParameters().maxTimeouts, 9);
    // No value was set for this parameter, so 1 is what applies without one.
    EXPECT_EQ(talven::driverParameters().maxOutstanding, 1);

    // A TCP/IP port opened earlier waits with the value of the latest open.
    TestPort &tcp = openPort("TCP1", 2, "TCPIP");
    // The parameters belong to the driver as a whole and not to a port: opening COM2 rereads them,
    // and TCP1, open since before, then waits 2500 ms instead of 1500.
    runtime().params["ConnTimeout"] = 2500;
    openPort("COM2");
    TestRequest &init = newRequest(REQ_INIT_CHANNEL, tcp.number);
    call(init);
    EXPECT_EQ(host().timer(connectionTimer(tcp)).period, 2500);
}

TEST_F(PortOpenTest, ConnTimeoutsOutsideOneTo32767AsWrittenFallBackToTheDefault) {
    // Checked before any narrowing: 65537 and 70000 are not 1 ms and 4.464 s.
    const std::pair<int32_t, int32_t> cases[] = {
        {1, 1},         {32767, 32767}, {32768, 20000}, {0, 20000},      {-5, 20000},
        {65537, 20000}, {65636, 20000}, {70000, 20000}, {-65535, 20000},
    };
    // Several rows would look valid if cut to 16 bits first: 65636 would turn into 100 and -65535
    // into 1. 32767 and 32768 sit on either side of the upper limit.
    for (const auto &c : cases) {
        runtime().params["ConnTimeout"] = c.first;
        openPort("P" + std::to_string(c.first));
        EXPECT_EQ(talven::driverParameters().connTimeout, c.second) << c.first;
    }
}

TEST_F(PortOpenTest, PollReceiveRegistersNoDataEventButCloseStillRemovesIt) {
    // The flag is global and is set only around the open, so the close below runs with it back at
    // 0 and later tests do not inherit it.
    talven::driverInfo.pollReceive = 1;
    TestPort &port = openPort("COM1");
    talven::driverInfo.pollReceive = 0;
    EXPECT_EQ(runtime().registeredProcs(port.handle)[PORT_EVENT_DATA], nullptr);
    EXPECT_NE(talven::portInSlot(port.number), nullptr);
    closePort(port);
    EXPECT_EQ(runtime().registeredProcs(port.handle)[PORT_EVENT_DATA], nullptr);
}

TEST_F(PortOpenTest, SerialChannelStartCompletesAtOnceWithTheRuntimesResult) {
    TestPort &port = openPort("COM1");
    runtime().port(port.handle).initChannelResult = 10;
    TestRequest &init = newRequest(REQ_INIT_CHANNEL, port.number);
    call(init);
    // The request is finished before call returns, because a serial port has no connection to wait
    // for.
    EXPECT_EQ(init.completions, 1);
    // The runtime's result is passed on unchanged as the error, and the host status is derived
    // from it.
    EXPECT_EQ(FIELD(init.request.error), 10);
    EXPECT_EQ(FIELD(init.request.hostStatus), HOST_STATUS_UNIT_ADDRESS);
}

TEST_F(PortOpenTest, TcpIpChannelStartWaitsForTheConnection) {
    TestPort &port = openPort("TCP1", 2, "TCPIP");
    runtime().port(port.handle).initChannelResult = 0;
    TestRequest &init = newRequest(REQ_INIT_CHANNEL, port.number);
    call(init);
    // A result of 0 from the runtime does not finish the request on a TCP/IP port; it stays open
    // until the connection event or the connection timer ends it.
    EXPECT_EQ(init.completions, 0);
    // No ConnTimeout was set, so the timer runs with the default.
    EXPECT_EQ(host().timer(connectionTimer(port)).period, 20000);
    // Reads queued meanwhile wait behind the channel start.
    bindUnit(port, 0, 1, true);
    TestRequest &read1 = read(port, 0, 32, 100, 1);
    EXPECT_EQ(runtime().writeCount(port.handle), 0u);
    runtime().raiseEvent(port.handle, PORT_EVENT_CONNECTED);
    EXPECT_EQ(init.completions, 1);
    EXPECT_EQ(FIELD(init.request.error), 0);
    // The timer has to be stopped with the completion, or it could later fire for a request that
    // is already finished.
    EXPECT_FALSE(host().timer(connectionTimer(port)).armed);
    EXPECT_EQ(runtime().writeCount(port.handle), 0u) << "nothing is sent on the connection event itself";
    TestRequest &read2 = read(port, 0, 32, 101, 1);
    // Two reads are waiting, yet one frame goes out: with one request outstanding at a time, the
    // other stays queued until an answer arrives.
    EXPECT_EQ(runtime().writeCount(port.handle), 1u) << "the next request starts the send step";
    EXPECT_EQ(read1.completions + read2.completions, 0);
}

TEST_F(PortOpenTest, TcpIpChannelStartTimesOutWith20) {
    TestPort &port = openPort("TCP1", 2, "TCPIP");
    TestRequest &init = newRequest(REQ_INIT_CHANNEL, port.number);
    call(init);
    // Firing the timer by hand stands for the time running out; the assertion stops the test if
    // the timer could not be fired.
    ASSERT_TRUE(host().fire(connectionTimer(port)));
    EXPECT_EQ(init.completions, 1);
    EXPECT_EQ(FIELD(init.request.error), talven::ERR_TIMEOUT);
    EXPECT_EQ(port.record->statistics.counters[STAT_TIMEOUTS], 0u) << "no counter for a connection wait";
}

TEST_F(PortOpenTest, ClosingLeavesQueuedRequestsUntouched) {
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    TestRequest &inFlight = read(port, 0, 32, 1, 1);
    // The first read occupies the line, so this one is only queued; the close is thus tried on a
    // request in each state.
    TestRequest &waiting = read(port, 0, 32, 2, 1);
    closePort(port);
    EXPECT_EQ(inFlight.completions + waiting.completions, 0);
    // A busy of 1 and no completion mean that the host still sees both requests as pending:
    // closing neither finishes nor fails them.
    EXPECT_EQ(inFlight.request.busy, 1);
    EXPECT_EQ(waiting.request.busy, 1);
    EXPECT_EQ(host().liveTimers(), 0u);
    // A timer procedure for the closed port does nothing.
    talven::onResponseTimeout(port.number);
    EXPECT_EQ(inFlight.completions, 0);
}

}  // namespace
