// The synchronous wait against the real libtalven.so and a scripted
// controller: on a TCP port the waiting thread reads the answer and ends
// its request itself; an end on another thread (a flush, a close, the
// response time-out, the peer's close) still reaches a waiter that waits
// for the port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hostkit/host.h"
#include "runtime/talven_runtime.h"
#include "scripted_controller.h"

namespace talven::testing {
namespace {

using hostkit::Host;
using hostkit::Port;
using hostkit::Request;
using hostkit::Result;
using hostkit::Target;
using Transport = ScriptedController::Transport;
using Clock = std::chrono::steady_clock;

constexpr int32_t DEVICE_D = 32;
const char *const PROBE = "01WRDD00001,01\r\n";
const char *const READ_D100 = "01WRDD00100,02\r\n";
const char *const READ_D200 = "01WRDD00200,01\r\n";  // answered with a controller error
constexpr uint8_t EVERY_FRAME = 0;                   // the trace mode

// The threads the driver received answers on (its trace runs in the
// receive path). The trace procedure takes no context: one at a time.
struct ReceivingThreads {
    static std::mutex mutex;
    static std::vector<std::thread::id> threads;
    static int record(const char *label, const uint8_t *, int16_t) {
        if (std::strcmp(label, "Received") != 0) return 0;
        std::lock_guard<std::mutex> hold(mutex);
        threads.push_back(std::this_thread::get_id());
        return 0;
    }
};
std::mutex ReceivingThreads::mutex;
std::vector<std::thread::id> ReceivingThreads::threads;

class SynchronousWait : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        controller_ = std::make_unique<ScriptedController>(GetParam());
        controller_->answer(PROBE, "11OK0000\r\n");
        controller_->answer(READ_D100, "11OK1234ABCD\r\n");
        controller_->answer(READ_D200, "11ER0200\r\n");
        host_ = Host::open();
        ASSERT_TRUE(host_);
        port_ = host_->openPort(controller_->portName(), 1);
        ASSERT_TRUE(port_ && port_->initChannel().ok());
        ASSERT_TRUE(port_->openUnit("-C1 -F1", &unit_).ok());
    }
    void TearDown() override {
        talvenRuntimeSetDriverErrorSink(nullptr, nullptr);
        port_.reset();
        host_.reset();
        controller_.reset();
    }
    Target d(int32_t address, int16_t count) { return Target{unit_, DEVICE_D, address, count}; }

    std::unique_ptr<ScriptedController> controller_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<Port> port_;
    int16_t unit_ = -1;
};

TEST_P(SynchronousWait, ATcpPortsAnswerEndsTheRequestOnTheWaitingThread) {
    {
        std::lock_guard<std::mutex> hold(ReceivingThreads::mutex);
        ReceivingThreads::threads.clear();
    }
    port_->setTrace(&ReceivingThreads::record, EVERY_FRAME);
    uint16_t words[2] = {0, 0};
    for (int i = 0; i < 10; ++i) {
        uint16_t word;
        EXPECT_EQ(port_->read(d(200, 1), &word, sizeof word).error, 0x100200);
        ASSERT_TRUE(port_->read(d(100, 2), words, sizeof words).ok());
        EXPECT_EQ(words[1], 0xABCD);
    }
    port_->setTrace(nullptr, 0);
    std::lock_guard<std::mutex> hold(ReceivingThreads::mutex);
    ASSERT_EQ(ReceivingThreads::threads.size(), 20u);
    std::size_t onThisThread = 0;
    for (std::thread::id thread : ReceivingThreads::threads) onThisThread += thread == std::this_thread::get_id();
    // An answer back before the waiter got to its port is the event
    // thread's; a serial line's answers always are.
    if (GetParam() == Transport::TCP)
        EXPECT_GT(onThisThread, 0u) << "the waiting thread reads its TCP port";
    else
        EXPECT_EQ(onThisThread, 0u);
}

TEST_P(SynchronousWait, ARequestBehindAnotherLeavesThatOnesAnswerToTheEventThread) {
    struct First {
        std::atomic<int> ends{0};
        bool ok = false;
        std::thread::id on;
    } first;
    Request ahead(
        [](Request &request, void *context) {
            auto *into = static_cast<First *>(context);
            into->on = std::this_thread::get_id();
            into->ok = request.result().ok();
            into->ends.fetch_add(1, std::memory_order_release);
        },
        &first);
    uint16_t words[2] = {0, 0};
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(port_->submitRead(ahead, d(100, 2)));
        ASSERT_TRUE(port_->read(d(100, 2), words, sizeof words).ok());
        EXPECT_EQ(words[0], 0x1234);
        while (first.ends.load(std::memory_order_acquire) < i) std::this_thread::yield();
        EXPECT_TRUE(first.ok);
        EXPECT_NE(first.on, std::this_thread::get_id()) << "a callback never runs on a synchronous caller's thread";
    }
}

// The serial line's waits are the spinning and sleeping ones of old.
class SynchronousWaitOnTcp : public SynchronousWait {};

TEST_P(SynchronousWaitOnTcp, FlushCloseTimeOutReachAWaiterThatReadsItsPort) {
    // Never answered: the waiter waits for the port until something else
    // ends its request.
    auto readUnanswered = [&](Result *into) {
        return std::thread([this, into] {
            uint16_t word;
            *into = port_->read(d(300, 1), &word, sizeof word);
        });
    };
    Result flushed;
    std::thread waiter = readUnanswered(&flushed);
    ASSERT_TRUE(controller_->waitForFrames(2));
    auto started = Clock::now();
    ASSERT_TRUE(port_->flush().ok());
    waiter.join();
    EXPECT_EQ(flushed.kit, Result::Kit::WITHDRAWN);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));

    // A bounded wait gives up in time, and the request is still there.
    Request bounded;
    ASSERT_TRUE(port_->submitRead(bounded, d(300, 1)));
    started = Clock::now();
    EXPECT_FALSE(bounded.waitFor(std::chrono::milliseconds(30)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(30));
    EXPECT_TRUE(bounded.pending());
    // ... until the driver's response time-out (5 s) ends it.
    Result timedOut = bounded.wait();
    EXPECT_EQ(timedOut.error, 20) << timedOut.describe();

    Result closed;
    waiter = readUnanswered(&closed);
    ASSERT_TRUE(controller_->waitForFrames(4));
    started = Clock::now();
    port_->close();
    waiter.join();
    EXPECT_EQ(closed.kit, Result::Kit::WITHDRAWN);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

std::string transportName(const ::testing::TestParamInfo<Transport> &transport) {
    return transport.param == Transport::TCP ? "Tcp" : "Pty";
}

INSTANTIATE_TEST_SUITE_P(BothTransports, SynchronousWait, ::testing::Values(Transport::TCP, Transport::PTY),
                         transportName);
INSTANTIATE_TEST_SUITE_P(Tcp, SynchronousWaitOnTcp, ::testing::Values(Transport::TCP), transportName);

}  // namespace
}  // namespace talven::testing
