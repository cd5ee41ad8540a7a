// A synchronous caller reading its TCP port on its own thread, against a
// real peer on 127.0.0.1: the hand-over between the caller and the port's
// event thread loses no byte and reads none twice.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/caller_read.h"
#include "runtime_fixture.h"

namespace talven::testing {
namespace {

// Every data event of one port drained into one string, in order, and the
// threads the events came on.
struct Collected {
    std::mutex mutex;
    std::string bytes;
    int onCaller = 0;
    int elsewhere = 0;
    std::thread::id caller;
};

class CallerRead : public ::testing::Test {
protected:
    static void SetUpTestSuite() { talvenRuntimeSetReconnectDelays(10, 100); }
    static void TearDownTestSuite() { talvenRuntimeSetReconnectDelays(0, 0); }

    void SetUp() override {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(wake_, 0);
        port_ = std::make_unique<OpenPort>("tcp:127.0.0.1:" + std::to_string(peer_.port()));
        ASSERT_EQ(port_->result(), 0);
        port_->registerEvents();
        collected_.caller = std::this_thread::get_id();
        EventLog::instance().setHook(port_->number(), [this](int kind) {
            if (kind != PORT_EVENT_DATA) return;
            std::lock_guard<std::mutex> hold(collected_.mutex);
            // Under the lock, as the driver drains under its port lock.
            collected_.bytes += port_->readAll();
            ++(std::this_thread::get_id() == collected_.caller ? collected_.onCaller : collected_.elsewhere);
        });
        ASSERT_EQ(ops().portInitChannel(&port_->block(), nullptr), 0);
        ASSERT_TRUE(EventLog::instance().waitFor(port_->number(), [](auto &c) { return c.connected == 1; }));
        ASSERT_TRUE(peer_.waitForConnections(1));
        caller_ = talvenRuntimeCallerAttach(port_->number());
        ASSERT_NE(caller_, nullptr);
    }
    void TearDown() override {
        if (port_) EventLog::instance().setHook(port_->number(), nullptr);
        port_.reset();
        talvenRuntimeCallerDetach(caller_);
        if (wake_ >= 0) ::close(wake_);
    }

    std::string collected() {
        std::lock_guard<std::mutex> hold(collected_.mutex);
        return collected_.bytes;
    }
    bool collectedAtLeast(std::size_t bytes) {
        return eventually([&] { return collected().size() >= bytes; });
    }
    std::pair<int, int> eventThreads() {
        std::lock_guard<std::mutex> hold(collected_.mutex);
        return {collected_.onCaller, collected_.elsewhere};
    }

    TcpPeer peer_;
    std::unique_ptr<OpenPort> port_;
    TalvenCallerPort *caller_ = nullptr;
    int wake_ = -1;
    Collected collected_;
};

TEST_F(CallerRead, TheCallerReadsAndRaisesTheDataEventOnItsOwnThreadThenHandsThePortBack) {
    ASSERT_EQ(talvenRuntimeCallerTake(caller_), 1);
    EXPECT_EQ(talvenRuntimeCallerTake(caller_), 0) << "one reader at a time";
    peer_.send("11OK1234\r\n");
    ASSERT_EQ(talvenRuntimeCallerWait(caller_, wake_, 10000), 1);
    ASSERT_EQ(talvenRuntimeCallerRead(caller_), 1);
    EXPECT_EQ(collected(), "11OK1234\r\n");
    EXPECT_EQ(eventThreads(), std::make_pair(1, 0)) << "the data event ran on the caller's thread";
    talvenRuntimeCallerLeave(caller_, 0);

    peer_.send("later");
    ASSERT_TRUE(collectedAtLeast(15));
    EXPECT_EQ(collected(), "11OK1234\r\nlater");
    EXPECT_EQ(eventThreads().second, 1) << "the event thread reads again once the caller has left";
}

TEST_F(CallerRead, AWaitEndsWhenTheWakeDescriptorIsWrittenOrTheTimeIsUp) {
    ASSERT_EQ(talvenRuntimeCallerTake(caller_), 1);
    EXPECT_EQ(talvenRuntimeCallerWait(caller_, wake_, 20), 0);
    const uint64_t one = 1;
    ASSERT_EQ(::write(wake_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(talvenRuntimeCallerWait(caller_, wake_, -1), 0);
    EXPECT_EQ(talvenRuntimeCallerRead(caller_), 0) << "nothing came";
    talvenRuntimeCallerLeave(caller_, 0);
    EXPECT_EQ(collected(), "");
}

TEST_F(CallerRead, BytesThatCameWhileTheCallerHeldThePortAreDeliveredOnceAfterItLeaves) {
    ASSERT_EQ(talvenRuntimeCallerTake(caller_), 1);
    peer_.send("held back");
    // The event thread does not wake for the input while the caller holds
    // the port (or, if it does, leaves the bytes to the caller); once the
    // caller leaves, it is shown them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(collected(), "") << "nobody but the caller reads while it holds the port";
    talvenRuntimeCallerLeave(caller_, 0);
    ASSERT_TRUE(collectedAtLeast(9));
    peer_.send("!");
    ASSERT_TRUE(collectedAtLeast(10));
    EXPECT_EQ(collected(), "held back!");
}

TEST_F(CallerRead, NoByteIsLostOrReadTwiceWhileCallerAndEventThreadTakeTurns) {
    // The peer streams numbered bytes in small sends while this thread
    // takes the port, reads a little and leaves again, over and over.
    std::string sent;
    for (int i = 0; i < 60000; ++i) sent += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    std::atomic<bool> done{false};
    std::thread streamer([&] {
        for (std::size_t at = 0; at < sent.size();) {
            std::size_t piece = 1 + (at * 31) % 97;
            peer_.send(sent.substr(at, piece));
            at += piece;
            if (at % 5 == 0) std::this_thread::yield();
        }
        done.store(true);
    });
    int takes = 0;
    while (!done.load() || collected().size() < sent.size()) {
        if (talvenRuntimeCallerTake(caller_)) {
            ++takes;
            for (int round = 0; round < 3; ++round)
                if (talvenRuntimeCallerWait(caller_, wake_, 1) == 1 && talvenRuntimeCallerRead(caller_) < 0) break;
            talvenRuntimeCallerLeave(caller_, 0);
        }
        if (done.load() && !eventually([&] { return collected().size() >= sent.size(); }, std::chrono::seconds(20)))
            break;
    }
    streamer.join();
    EXPECT_GT(takes, 0);
    ASSERT_EQ(collected().size(), sent.size());
    EXPECT_EQ(collected(), sent);
    auto [onCaller, elsewhere] = eventThreads();
    EXPECT_GT(onCaller, 0);
    EXPECT_GT(elsewhere + onCaller, 1);
}

TEST_F(CallerRead, ClosingThePortWakesACallerThatWaitsForIt) {
    ASSERT_EQ(talvenRuntimeCallerTake(caller_), 1);
    std::atomic<int> waited{2};
    std::thread caller([&] {
        int ready = talvenRuntimeCallerWait(caller_, wake_, -1);
        // Woken by the socket shut down under it: nothing left to read here.
        waited.store(ready == 1 ? talvenRuntimeCallerRead(caller_) : ready);
        talvenRuntimeCallerLeave(caller_, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_->close();
    caller.join();
    EXPECT_EQ(waited.load(), -1);
    EXPECT_EQ(talvenRuntimeCallerTake(caller_), 0) << "a closed port is not read by a caller";
}

TEST_F(CallerRead, APeerThatGoesAwayWhileTheCallerWaitsFailsTheReadAndTheChannelComesBack) {
    ASSERT_EQ(talvenRuntimeCallerTake(caller_), 1);
    std::atomic<int> read{2};
    std::thread caller([&] {
        if (talvenRuntimeCallerWait(caller_, wake_, 10000) == 1) read.store(talvenRuntimeCallerRead(caller_));
        talvenRuntimeCallerLeave(caller_, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer_.dropConnection();
    caller.join();
    EXPECT_EQ(read.load(), -1);
    // The loss is the event thread's to handle: it makes the connection
    // again.
    ASSERT_TRUE(peer_.waitForConnections(2));
    ASSERT_TRUE(eventually([&] { return talvenRuntimeCallerTake(caller_) == 1; }));
    peer_.send("again");
    ASSERT_EQ(talvenRuntimeCallerWait(caller_, wake_, 10000), 1);
    EXPECT_EQ(talvenRuntimeCallerRead(caller_), 1);
    talvenRuntimeCallerLeave(caller_, 0);
    EXPECT_EQ(collected(), "again");
    // The new connection's input is the event thread's again.
    peer_.send(" and more");
    ASSERT_TRUE(collectedAtLeast(14));
    EXPECT_EQ(collected(), "again and more");
}

TEST_F(CallerRead, WhatAPeerSendsAndItsCloseWhileTheCallerHoldsThePortReachTheEventThreadOnceItLeaves) {
    // A caller that takes the port and gives up without reading (its
    // request ended some other way): what came meanwhile, the peer's close
    // included, is the event thread's once it leaves.
    ASSERT_EQ(talvenRuntimeCallerTake(caller_), 1);
    peer_.send("last words");
    peer_.dropConnection();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(collected(), "") << "nobody but the caller reads while it holds the port";
    EXPECT_EQ(peer_.connections(), 1) << "the loss is not seen while the caller holds the port";
    talvenRuntimeCallerLeave(caller_, 0);
    ASSERT_TRUE(collectedAtLeast(10));
    EXPECT_EQ(collected(), "last words");
    // The event thread handles the loss: it makes the connection again.
    ASSERT_TRUE(peer_.waitForConnections(2));
}

// One call of a synchronous caller that reads its answer itself and keeps
// the event thread's interest in the input away as it leaves.
void answeredCall(TalvenCallerPort *caller, int wake, TcpPeer &peer, const std::string &answer) {
    // The event thread, or the look that gives the interest back, may hold
    // the port for a moment.
    ASSERT_TRUE(eventually([&] { return talvenRuntimeCallerTake(caller) == 1; }));
    peer.send(answer);
    ASSERT_EQ(talvenRuntimeCallerWait(caller, wake, 10000), 1);
    ASSERT_EQ(talvenRuntimeCallerRead(caller), 1);
    talvenRuntimeCallerLeave(caller, 1);
}

// Reads as a caller until `expected` has come after the first `from` bytes.
std::string readUntil(TalvenCallerPort *caller, int wake, const std::function<std::string()> &collected,
                      std::size_t from, const std::string &expected) {
    std::string after;
    while ((after = collected().substr(from)).find(expected) == std::string::npos)
        if (talvenRuntimeCallerWait(caller, wake, 10000) != 1 || talvenRuntimeCallerRead(caller) < 0) break;
    return after;
}

TEST_F(CallerRead, WhatComesBetweenCallsThatKeepTheInputAwayStillReachesTheDriverWithoutAnotherCall) {
    // Nobody waits on the port after such a call: unsolicited bytes, and
    // the peer's close, still raise the data event, on another thread, once
    // the interest has come back by itself.
    const struct {
        const char *what;
        bool close;
    } cases[] = {{"unsolicited bytes", false}, {"the peer's close", true}};
    for (const auto &between : cases) {
        SCOPED_TRACE(between.what);
        const std::size_t before = collected().size();
        const int connections = peer_.connections();
        answeredCall(caller_, wake_, peer_, "answer");
        ASSERT_EQ(collected().size(), before + 6);
        EXPECT_EQ(talvenRuntimeCallerInputLeft(caller_), 1) << "kept away after an answered call";
        const int elsewhere = eventThreads().second;
        if (between.close) {
            peer_.dropConnection();
            // The event thread meets the end of file and makes the
            // connection again.
            ASSERT_TRUE(peer_.waitForConnections(connections + 1));
            ASSERT_TRUE(eventually([&] { return eventThreads().second > elsewhere; })) << "the loss's data event";
            ASSERT_TRUE(eventually([&] { return talvenRuntimeCallerTake(caller_) == 1; }));
            talvenRuntimeCallerLeave(caller_, 0);
        } else {
            peer_.send("stray");
            ASSERT_TRUE(collectedAtLeast(before + 11));
            EXPECT_EQ(collected().substr(before), "answerstray");
            EXPECT_GT(eventThreads().second, elsewhere) << "delivered by the event thread";
        }
        EXPECT_EQ(talvenRuntimeCallerInputLeft(caller_), 0) << "the interest came back";
    }
}

TEST_F(CallerRead, BytesThatCameBetweenTwoCallsAreNeverTakenForTheNextCallsAnswer) {
    // While the interest is kept away, what the peer sends between two
    // calls stays in the socket; the next frame's write drops it, as it
    // drops what the event thread would have moved to the ring.
    int decisive = 0;
    for (int round = 0; round < 20; ++round) {
        answeredCall(caller_, wake_, peer_, "answer");
        peer_.send("stray");
        ASSERT_EQ(port_->write("frame"), 5);
        // Still away after the write: nobody but the write saw the stray.
        const bool keptAway = talvenRuntimeCallerInputLeft(caller_) == 1;
        const std::size_t atWrite = collected().size();
        ASSERT_TRUE(eventually([&] { return talvenRuntimeCallerTake(caller_) == 1; }));
        peer_.send("reply");
        const std::string afterWrite = readUntil(
            caller_, wake_, [this] { return collected(); }, atWrite, "reply");
        talvenRuntimeCallerLeave(caller_, 0);
        if (!keptAway) continue;  // given back just before the write: the usual race
        ++decisive;
        EXPECT_EQ(afterWrite, "reply") << "round " << round;
    }
    EXPECT_GT(decisive, 0) << "every round's interest came back before its write";
    std::printf("decisive rounds: %d of 20\n", decisive);
}

TEST_F(CallerRead, AThreadThatWillNotReadThePortGetsTheInterestBackAtOnceOrAsTheHolderLeaves) {
    answeredCall(caller_, wake_, peer_, "first");
    ASSERT_EQ(talvenRuntimeCallerInputLeft(caller_), 1);
    EXPECT_EQ(talvenRuntimeCallerGiveInputBack(caller_), 1) << "nobody holds the port: given back here";
    EXPECT_EQ(talvenRuntimeCallerInputLeft(caller_), 0);

    // A caller holds the port: the wish waits for its leave, which gives
    // the interest back although its call was answered.
    answeredCall(caller_, wake_, peer_, "second");
    ASSERT_EQ(talvenRuntimeCallerTake(caller_), 1);
    int answer = 2;
    std::thread other([&] { answer = talvenRuntimeCallerGiveInputBack(caller_); });
    other.join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(talvenRuntimeCallerInputLeft(caller_), 1) << "the holder still reads";
    peer_.send("third");
    ASSERT_EQ(talvenRuntimeCallerWait(caller_, wake_, 10000), 1);
    ASSERT_EQ(talvenRuntimeCallerRead(caller_), 1);
    talvenRuntimeCallerLeave(caller_, 1);
    EXPECT_EQ(talvenRuntimeCallerInputLeft(caller_), 0) << "the wish came first";
    const int elsewhere = eventThreads().second;
    peer_.send("!");
    ASSERT_TRUE(collectedAtLeast(17));
    EXPECT_EQ(collected(), "firstsecondthird!");
    EXPECT_GT(eventThreads().second, elsewhere);
}

TEST(CallerReadSerial, ASerialPortIsAlwaysReadByItsEventThread) {
    Pty pty;
    OpenPort port("serial:" + pty.slavePath());
    ASSERT_EQ(port.result(), 0);
    port.registerEvents(false);
    TalvenCallerPort *caller = talvenRuntimeCallerAttach(port.number());
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(talvenRuntimeCallerTake(caller), 0);
    talvenRuntimeCallerDetach(caller);
    EXPECT_EQ(talvenRuntimeCallerAttach(EventLog::NUMBERS + 1), nullptr) << "no port by that number";
}

}  // namespace
}  // namespace talven::testing
