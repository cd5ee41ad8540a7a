// The synchronous wait against the real libtalven.so and a scripted
// controller: on a TCP port the waiting thread reads the answer and ends
// its request itself; an end on another thread (a flush, a close, the
// response time-out, the peer's close) still reaches a waiter that waits
// for the port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hostkit/host.h"
#include "runtime/caller_read.h"
#include "runtime/talven_runtime.h"
#include "scripted_controller.h"

// A namespace of its own: built in one unit with the end-to-end tests.
namespace talven::testing::synchronous_wait {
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

// A controller on 127.0.0.1 that answers each ASCII frame 2 ms late, longer
// than any waiter spins: the answer comes while the waiter waits for its port.
class LateController {
public:
    LateController() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LateController() {
        ::shutdown(listener_, SHUT_RDWR);
        if (int connection = connection_.load(); connection >= 0) ::shutdown(connection, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (int connection = connection_.load(); connection >= 0) ::close(connection);
        ::close(listener_);
    }
    std::string portName() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        connection_.store(connection);
        std::string pending;
        char chunk[512];
        for (ssize_t got; connection >= 0 && (got = ::recv(connection, chunk, sizeof chunk, 0)) > 0;) {
            pending.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                const std::string frame = pending.substr(0, end + 2);
                pending.erase(0, end + 2);
                const char *answer = frame == PROBE       ? "11OK0000\r\n"
                                     : frame == READ_D100 ? "11OK1234ABCD\r\n"
                                                          : nullptr;
                if (!answer) continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (::send(connection, answer, std::strlen(answer), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

    int listener_ = -1;
    std::atomic<int> connection_{-1};
    uint16_t port_ = 0;
    std::thread thread_;
};

// A host with a port on a controller that answers 2 ms late, its channel
// up and one unit open.
class SynchronousWaitLate : public ::testing::Test {
protected:
    void SetUp() override {
        host = Host::open();
        ASSERT_TRUE(host);
        port = host->openPort(controller.portName(), 1);
        ASSERT_TRUE(port && port->initChannel().ok());
        ASSERT_TRUE(port->openUnit("-C1 -F1", &unit).ok());
    }

    LateController controller;
    std::unique_ptr<Host> host;
    std::unique_ptr<Port> port;
    int16_t unit = -1;
};

TEST_F(SynchronousWaitLate, AnAnswerThatComesWhileTheWaiterWaitsEndsTheRequestOnItsThread) {
    {
        std::lock_guard<std::mutex> hold(ReceivingThreads::mutex);
        ReceivingThreads::threads.clear();
    }
    port->setTrace(&ReceivingThreads::record, EVERY_FRAME);
    uint16_t words[2] = {0, 0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(port->read(Target{unit, DEVICE_D, 100, 2}, words, sizeof words).ok());
        EXPECT_EQ(words[1], 0xABCD);
    }
    port->setTrace(nullptr, 0);
    std::lock_guard<std::mutex> hold(ReceivingThreads::mutex);
    ASSERT_EQ(ReceivingThreads::threads.size(), 10u);
    std::size_t onThisThread = 0;
    for (std::thread::id thread : ReceivingThreads::threads) onThisThread += thread == std::this_thread::get_id();
    // Unless this thread lost its core for the whole 2 ms, every time.
    EXPECT_GE(onThisThread, 5u) << "the waiting thread reads its TCP port";
}

TEST_F(SynchronousWaitLate, ACallbacksRequestAfterCallsThatReadTheirOwnAnswersHasTheEventThreadReadAgain) {
    // Calls that read their own answers keep the event thread's interest in
    // the port's input away for the next call; a request with a callback,
    // whose answer nobody waits to read, takes it back as it is submitted.
    TalvenCallerPort *watching = talvenRuntimeCallerAttach(port->number());
    ASSERT_NE(watching, nullptr);
    const Target d100{unit, DEVICE_D, 100, 2};
    uint16_t words[2] = {0, 0};
    struct Ended {
        std::atomic<int> count{0};
        bool ok = false;
    } ended;
    Request withCallback(
        [](Request &request, void *context) {
            auto *into = static_cast<Ended *>(context);
            into->ok = request.result().ok();
            into->count.fetch_add(1, std::memory_order_release);
        },
        &ended);
    for (int round = 1; round <= 3; ++round) {
        // Answered 2 ms late, longer than any spin: read by this thread.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(port->read(d100, words, sizeof words).ok());
        EXPECT_EQ(talvenRuntimeCallerInputLeft(watching), 1) << "kept away for the next call";
        ASSERT_TRUE(port->submitRead(withCallback, d100));
        EXPECT_EQ(talvenRuntimeCallerInputLeft(watching), 0) << "given back for the callback's answer";
        while (ended.count.load(std::memory_order_acquire) < round) std::this_thread::yield();
        EXPECT_TRUE(ended.ok);
    }
    talvenRuntimeCallerDetach(watching);
}

class SynchronousWaitOnPty : public SynchronousWait {};

TEST_P(SynchronousWaitOnPty, ASerialLinesAnswersAreReadByItsEventThread) {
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
    }
    port_->setTrace(nullptr, 0);
    std::lock_guard<std::mutex> hold(ReceivingThreads::mutex);
    ASSERT_EQ(ReceivingThreads::threads.size(), 20u);
    for (std::thread::id thread : ReceivingThreads::threads) EXPECT_NE(thread, std::this_thread::get_id());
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
INSTANTIATE_TEST_SUITE_P(Pty, SynchronousWaitOnPty, ::testing::Values(Transport::PTY), transportName);

}  // namespace
}  // namespace talven::testing::synchronous_wait
