// Expiries that lose the race against the event they time: the answer
// arrives while the response time-out waits for the port's lock, or the
// connection is made while the connection time-out waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture/harness.h"
#include "framework/error_codes.h"
#include "port/port_table.h"
#include "port/transmission.h"

using namespace talven_test;

namespace {

class TimerRaceTest : public DriverTest {
protected:
    // Runs `expiry` on another thread while this thread holds the port,
    // calls `meanwhile` once the expiry is waiting for the lock, then lets
    // it through.
    void raceExpiry(TestPort &port, void (*expiry)(int32_t), const std::function<void()> &meanwhile) {
        std::thread timer;
        {
            talven::PortSession held(port.number);
            ASSERT_NE(held.record(), nullptr);
            timer = std::thread([&] { expiry(port.number); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (talven::portUsers(port.number) < 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_EQ(talven::portUsers(port.number), 2) << "the expiry is waiting for the lock";
            meanwhile();
        }
        timer.join();
    }
};

TEST_F(TimerRaceTest, AnExpiryOvertakenByItsAnswerDoesNotFailTheNextRequest) {
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    TestRequest &first = read(port, 0, 32, 1, 1);
    TestRequest &second = read(port, 0, 32, 2, 1);
    raceExpiry(port, talven::onResponseTimeout, [&] {
        // The answer is handled first and the next request goes out.
        runtime().deliver(port.handle, "11OK0001\r\n");
        EXPECT_EQ(first.completions, 1);
        EXPECT_EQ(runtime().writeCount(port.handle), 2u);
    });
    EXPECT_EQ(FIELD(first.request.error), 0);
    EXPECT_EQ(second.completions, 0) << "the stale expiry left the new frame alone";
    EXPECT_EQ(port.record->statistics.counters[STAT_TIMEOUTS], 0u);
    runtime().deliver(port.handle, "11OK0002\r\n");
    EXPECT_EQ(FIELD(second.request.error), 0);
    EXPECT_EQ(second.word(0), 2);
}

TEST_F(TimerRaceTest, AnExpiryThatWinsTheLockStillTimesOut) {
    TestPort &port = openPort("COM1");
    bindUnit(port, 0, 1, true);
    TestRequest &request = read(port, 0, 32, 1, 1);
    raceExpiry(port, talven::onResponseTimeout, [] {});
    EXPECT_EQ(request.completions, 1);
    EXPECT_EQ(FIELD(request.request.error), talven::ERR_TIMEOUT);
}

TEST_F(TimerRaceTest, AConnectionExpiryOvertakenByTheConnectionLeavesReadsAlone) {
    TestPort &port = openPort("TCP1", 2, "TCPIP");
    bindUnit(port, 0, 1, true);
    TestRequest &init = newRequest(REQ_INIT_CHANNEL, port.number);
    call(init);
    TestRequest *reading = nullptr;
    raceExpiry(port, talven::onConnectionTimeout, [&] {
        runtime().raiseEvent(port.handle, PORT_EVENT_CONNECTED);
        reading = &read(port, 0, 32, 1, 1);
    });
    EXPECT_EQ(FIELD(init.request.error), 0);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->completions, 0) << "the read in flight is not the connection wait";
    runtime().deliver(port.handle, "11OK0005\r\n");
    EXPECT_EQ(reading->word(0), 5);
}

}  // namespace
