// Work handed to an event thread whose io_context runs without the
// scheduler's lock: every item pushed from any thread runs once, on the
// event thread, in the order each thread pushed it; a stop runs what came
// before it; what never ran is released.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/event_inbox.h"

namespace talven::testing {
namespace {

using runtime::EventInbox;

constexpr int HINT = static_cast<int>(ASIO_CONCURRENCY_HINT_ID | ASIO_CONCURRENCY_HINT_LOCKING_REACTOR_REGISTRATION);

// The inbox declared before the context it outlives, as the event groups
// lay them out.
struct EventThread {
    EventInbox inbox;
    asio::io_context context{HINT};
    std::thread thread;

    EventThread() {
        EXPECT_TRUE(inbox.attach(context));
        thread = std::thread([this] { context.run(); });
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
                events.inbox.push([&, who, i] {
                    if (std::this_thread::get_id() != eventThread) ++offThread;
                    seen[static_cast<std::size_t>(who)].push_back(i);
                });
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
        events.inbox.push([held] { FAIL() << "ran after the stop"; });
        EXPECT_EQ(held.use_count(), 2);
        events.inbox.dropPending();
        EXPECT_EQ(held.use_count(), 1);
        events.inbox.push([held] {});  // and what is pushed after that goes with the inbox
    }
    EXPECT_EQ(held.use_count(), 1);
}

TEST(EventInbox, WakesTheThreadForEachPushAfterItWentBackToWaiting) {
    EventThread events;
    // One item at a time, each pushed only once the last has run: every push
    // finds the list empty and the thread asleep in the reactor.
    for (int round = 0; round < 50; ++round) {
        std::promise<std::thread::id> ran;
        events.inbox.push([&ran] { ran.set_value(std::this_thread::get_id()); });
        std::future<std::thread::id> done = ran.get_future();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
        EXPECT_EQ(done.get(), events.thread.get_id());
    }
}

}  // namespace
}  // namespace talven::testing
