// Closing a port while its procedures run on other threads, and closing it
// from inside one of them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "fixture/harness.h"
#include "framework/error_codes.h"
#include "port/port_lifecycle.h"
#include "port/port_table.h"
#include "port/transmission.h"

using namespace talven_test;

namespace {

class PortCloseThreadsTest : public DriverTest {};

// Two threads keep entering slot 0, through the port procedures and through Driver, while this one
// opens, uses, closes and frees the port 300 times. They never check whether the port is open, so
// they also hit the moments before, during and after a close.
TEST_F(PortCloseThreadsTest, CloseWaitsUntilNoOtherThreadIsInsideThePort) {
    std::atomic<bool> stop{false};
    std::thread procedures([&] {
        while (!stop.load()) {
            talven::onResponseTimeout(0);
            talven::onSendTimer(0);
            talven::onPortData(0);
            talven::onConnectionTimeout(0);
        }
    });
    std::thread dispatcher([&] {
        DriverRequest request;
        int16_t word = 0;
        while (!stop.load()) {
            memset(&request, 0, sizeof request);
            request.command = REQ_QUERY;
            request.port = 0;
            request.buffer = &word;
            Driver(&request);
            request.command = REQ_STATISTICS;
            uint8_t block[sizeof(PortStatistics)];
            request.buffer = block;
            Driver(&request);
        }
    });
    for (int round = 0; round < 300; ++round) {
        TestPort &port = openPort("P" + std::to_string(round));
        // The other threads work on slot 0 only, so each round must get that slot again. This also
        // shows that the last close released it.
        ASSERT_EQ(port.number, 0);
        bindUnit(port, 0, 1, true);
        // Leaves a read unanswered, so that the close meets a port with work in hand.
        read(port, 0, 32, round, 1);
        TestRequest &close = newRequest(REQ_CLOSE_PORT, port.number);
        call(close);
        ASSERT_EQ(close.completions, 1);
        // The host may free the record at once; a thread still using it
        // would be caught by the address sanitizer.
        memset(port.record, 0xA5, sizeof(PortRecord));
        free(port.record);
        port.record = nullptr;
    }
    stop.store(true);
    procedures.join();
    dispatcher.join();
}

// The first read is in flight and the second queued when the time-out fires. The first one's
// completion asks for the close, which must wait until the time-out has also ended the second
// read.
TEST_F(PortCloseThreadsTest, ACloseAskedForInsideAPortProcedureRunsWhenItIsDone) {
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    TestRequest &timedOut = read(port, 0, 32, 1, 1);
    TestRequest &pending = read(port, 0, 32, 2, 1);
    TestRequest *close = nullptr;
    // Stays -1 if the completion never runs. 0 proves that the second read had not yet ended when
    // the close was asked for.
    int pendingWhenCloseAsked = -1;
    timedOut.onComplete = [&](TestRequest &) {
        close = &newRequest(REQ_CLOSE_PORT, port.number);
        call(*close);
        EXPECT_EQ(close->completions, 0) << "deferred while the time-out is still running";
        pendingWhenCloseAsked = pending.completions;
    };
    ASSERT_TRUE(host().fire(responseTimer(port)));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(pendingWhenCloseAsked, 0);
    EXPECT_EQ(FIELD(pending.request.error), talven::ERR_TIMEOUT) << "the time-out finished its work first";
    EXPECT_EQ(close->completions, 1);
    EXPECT_EQ(FIELD(close->request.error), 0);
    EXPECT_EQ(talven::portInSlot(port.number), nullptr);
    EXPECT_EQ(host().liveTimers(), 0u);
    EXPECT_EQ(runtime().writeCount(port.handle), 1u) << "nothing was sent on the closing port";
}

// Here the close is asked for while an answer is being handled. Unlike after a time-out, the
// queued read is neither sent nor completed.
TEST_F(PortCloseThreadsTest, ACloseFromAnAnswersCompletionOnTheEventThread) {
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    TestRequest &request = read(port, 0, 32, 1, 1);
    TestRequest &next = read(port, 0, 32, 2, 1);
    TestRequest *close = nullptr;
    request.onComplete = [&](TestRequest &) {
        close = &newRequest(REQ_CLOSE_PORT, port.number);
        call(*close);
    };
    std::thread events([&] { runtime().deliver(port.handle, "11OK0001\r\n"); });
    // The join comes before the results are read, so what the event thread wrote is visible here
    // without a lock.
    events.join();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->completions, 1);
    EXPECT_EQ(next.completions, 0) << "still queued, as close leaves it";
    EXPECT_EQ(runtime().writeCount(port.handle), 1u);
    // The slot is free again.
    TestPort &again = openPort("COM2");
    EXPECT_EQ(again.number, port.number);
}

}  // namespace
