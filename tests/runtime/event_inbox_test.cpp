// Work handed to an event thread: every item pushed from any thread runs
// once, on the event thread, in the order each thread pushed it (also what
// the event thread pushes itself, without a wake); a stop runs what came
// before it; what never ran is released.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/event_inbox.h"
#include "runtime/event_loop.h"

namespace talven::testing {
namespace {

using runtime::EventInbox;

// The loop declared before the inbox whose descriptor is on it, and the
// thread run as the event groups run theirs.
struct EventThread {
    runtime::EventLoop loop;
    EventInbox inbox;
    std::thread thread;

    EventThread() {
        EXPECT_TRUE(inbox.attach(loop));
        thread =
            std::thread([this] { loop.run([this] { return inbox.stopped(); }, [this] { return inbox.runPushed(); }); });
    }
    ~EventThread() {
        if (thread.joinable()) stop();
    }
    void stop() {
        inbox.askToStop();
        thread.join();
    }
};

TEST(EventInbox, RunsEveryItemOnTheEventThreadInEachPushersOrder) {
    constexpr int PUSHERS = 4;
    constexpr int ITEMS = 2000;
    EventThread events;
    std::thread::id eventThread = events.thread.get_id();
    // Touched by the event thread alone: the sanitizer sees any other access.
    std::vector<std::vector<int>> seen(PUSHERS);
    int offThread = 0;

    std::vector<std::thread> pushers;
    for (int who = 0; who < PUSHERS; ++who)
        pushers.emplace_back([&, who] {
            for (int i = 0; i < ITEMS; ++i)
                events.inbox.push(
                    [&, who, i] {
                        if (std::this_thread::get_id() != eventThread) ++offThread;
                        seen[static_cast<std::size_t>(who)].push_back(i);
                    },
                    false);
        });
    for (std::thread &pusher : pushers) pusher.join();
    events.stop();  // runs everything pushed before it, then ends the thread

    EXPECT_EQ(offThread, 0);
    std::vector<int> inOrder(ITEMS);
    for (int i = 0; i < ITEMS; ++i) inOrder[static_cast<std::size_t>(i)] = i;
    for (int who = 0; who < PUSHERS; ++who) EXPECT_EQ(seen[static_cast<std::size_t>(who)], inOrder) << "pusher " << who;
}

TEST(EventInbox, WorkThatNeverRanIsReleased) {
    auto held = std::make_shared<int>(7);
    {
        EventThread events;
        events.stop();
        events.inbox.push([held] { FAIL() << "ran after the stop"; }, false);
        EXPECT_EQ(held.use_count(), 2);
        events.inbox.dropPending();
        EXPECT_EQ(held.use_count(), 1);
        events.inbox.push([held] {}, false);  // and what is pushed after that goes with the inbox
    }
    EXPECT_EQ(held.use_count(), 1);
}

TEST(EventInbox, WakesTheThreadForEachPushAfterItWentBackToWaiting) {
    EventThread events;
    // One item at a time, each pushed only once the last has run: every push
    // finds the list empty and the thread asleep in the reactor.
    for (int round = 0; round < 50; ++round) {
        std::promise<std::thread::id> ran;
        events.inbox.push([&ran] { ran.set_value(std::this_thread::get_id()); }, false);
        std::future<std::thread::id> done = ran.get_future();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
        EXPECT_EQ(done.get(), events.thread.get_id());
    }
}

TEST(EventInbox, RunsWhatTheEventThreadPushesItselfAfterTheBatch) {
    EventThread events;
    // Each item pushes the next from the event thread, which wakes nobody:
    // the thread takes the list again after the batch, or the chain stops.
    std::promise<int> ended;
    std::function<void(int)> next = [&](int left) {
        if (left == 0) {
            ended.set_value(0);
            return;
        }
        events.inbox.push([&next, left] { next(left - 1); }, true);
    };
    events.inbox.push([&next] { next(20); }, false);
    std::future<int> done = ended.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace talven::testing
