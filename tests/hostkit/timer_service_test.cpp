// The timer service against what the driver relies on. Real threads; every
// "did not fire" is decided by a sentinel timer that fires later on the same
// thread, never by a sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "hostkit/timer_service.h"

namespace talven::hostkit {
namespace {

using namespace std::chrono_literals;
constexpr auto GENEROUS = 10s;

// Expiries by the port number each timer was created with. Procedures are
// plain functions, as the driver's are, so the state is global.
class Expiries {
public:
    static constexpr int PORTS = 64;

    static void proc(int32_t port) { instance().record(port); }
    static Expiries &instance() {
        static Expiries expiries;
        return expiries;
    }

    void reset() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (int i = 0; i < PORTS; ++i) {
            counts_[i] = 0;
            actions_[i] = nullptr;
            threads_[i] = std::thread::id();
        }
    }
    int count(int port) {
        std::lock_guard<std::mutex> hold(mutex_);
        return counts_[port];
    }
    std::thread::id thread(int port) {
        std::lock_guard<std::mutex> hold(mutex_);
        return threads_[port];
    }
    bool waitFor(int port, int atLeast) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, GENEROUS, [&] { return counts_[port] >= atLeast; });
    }
    // Runs inside the procedure, on the timer thread, before it is counted.
    void onExpiry(int port, std::function<void()> action) {
        std::lock_guard<std::mutex> hold(mutex_);
        actions_[port] = std::move(action);
    }

private:
    void record(int32_t port) {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            action = actions_[port];
        }
        if (action) action();
        std::lock_guard<std::mutex> hold(mutex_);
        ++counts_[port];
        threads_[port] = std::this_thread::get_id();
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int counts_[PORTS] = {};
    std::thread::id threads_[PORTS];
    std::function<void()> actions_[PORTS];
};

class Timers : public ::testing::Test {
protected:
    void SetUp() override { expiries().reset(); }
    void TearDown() override {
        service_.reset();  // ends the thread before the expiries are reset
        expiries().reset();
    }
    Expiries &expiries() { return Expiries::instance(); }
    TimerService &service() { return *service_; }
    int16_t create(int port) {
        int16_t id = service().create(port, &Expiries::proc);
        EXPECT_GE(id, 0);
        return id;
    }
    // Waits until a fresh timer started now with `ms` has fired: everything
    // due before it has had its chance.
    void passTime(int sentinelPort, int32_t ms) {
        int16_t sentinel = create(sentinelPort);
        int before = expiries().count(sentinelPort);
        service().start(sentinel, ms);
        ASSERT_TRUE(expiries().waitFor(sentinelPort, before + 1));
    }

    std::unique_ptr<TimerService> service_ = std::make_unique<TimerService>();
};

void spinUntil(std::chrono::steady_clock::time_point when) {
    while (std::chrono::steady_clock::now() < when) {}
}

TEST_F(Timers, CreateDoesNotStart) {
    create(1);
    passTime(2, 50);
    EXPECT_EQ(expiries().count(1), 0);
}

TEST_F(Timers, OneExpiryPerStart) {
    int16_t timer = create(1);
    service().start(timer, 5);
    ASSERT_TRUE(expiries().waitFor(1, 1));
    passTime(2, 100);
    EXPECT_EQ(expiries().count(1), 1);  // it did not repeat by itself
    service().start(timer, 5);
    ASSERT_TRUE(expiries().waitFor(1, 2));
    passTime(2, 100);
    EXPECT_EQ(expiries().count(1), 2);
}

TEST_F(Timers, StartingAnArmedTimerBeginsItsPeriodAnew) {
    int16_t timer = create(1);
    int16_t trigger = create(2);
    // All on the timer thread, so that nothing can fire in between: the
    // timer becomes due, is started again with a long period, and must then
    // wait that period out.
    expiries().onExpiry(2, [&] {
        service().start(timer, 1);
        spinUntil(std::chrono::steady_clock::now() + 5ms);
        service().start(timer, 60000);
    });
    service().start(trigger, 0);
    ASSERT_TRUE(expiries().waitFor(2, 1));
    passTime(3, 100);
    EXPECT_EQ(expiries().count(1), 0);

    // And a long period cut short by a new start fires at the new time.
    service().start(timer, 1);
    EXPECT_TRUE(expiries().waitFor(1, 1));
}

TEST_F(Timers, StopPreventsAPendingExpiry) {
    int16_t timer = create(1);
    int16_t trigger = create(2);
    expiries().onExpiry(2, [&] {
        service().start(timer, 1);
        spinUntil(std::chrono::steady_clock::now() + 5ms);  // now due, not yet fired
        service().stop(timer);
    });
    service().start(trigger, 0);
    ASSERT_TRUE(expiries().waitFor(2, 1));
    passTime(3, 100);
    EXPECT_EQ(expiries().count(1), 0);

    // From another thread, well before it is due.
    service().start(timer, 200);
    service().stop(timer);
    passTime(3, 400);
    EXPECT_EQ(expiries().count(1), 0);
}

TEST_F(Timers, StopOfATimerThatIsNotArmedDoesNothing) {
    int16_t timer = create(1);
    service().stop(timer);
    service().start(timer, 5);
    ASSERT_TRUE(expiries().waitFor(1, 1));
    service().stop(timer);  // its procedure has already run
    service().start(timer, 5);
    EXPECT_TRUE(expiries().waitFor(1, 2));
}

TEST_F(Timers, DeleteRemovesAPendingExpiryAndTheId) {
    int16_t timer = create(1);
    int16_t trigger = create(2);
    expiries().onExpiry(2, [&] {
        service().start(timer, 1);
        spinUntil(std::chrono::steady_clock::now() + 5ms);
        service().remove(timer);
    });
    service().start(trigger, 0);
    ASSERT_TRUE(expiries().waitFor(2, 1));
    service().start(timer, 0);  // a deleted id names nothing
    passTime(3, 100);
    EXPECT_EQ(expiries().count(1), 0);
}

TEST_F(Timers, PeriodZeroExpiresSoonOnTheTimerThread) {
    int16_t timer = create(1);
    std::atomic<int> depth{0};
    std::atomic<int> deepest{0};
    std::atomic<int> restarts{0};
    expiries().onExpiry(1, [&] {
        int now = ++depth;
        deepest.store(std::max(deepest.load(), now));
        // The send step re-runs itself this way: a period of 0 from inside
        // the procedure comes back later, not inside this call.
        if (restarts.fetch_add(1) < 2) service().start(timer, 0);
        --depth;
    });
    service().start(timer, 0);
    ASSERT_TRUE(expiries().waitFor(1, 3));
    EXPECT_EQ(expiries().thread(1), service().threadId());
    EXPECT_NE(expiries().thread(1), std::this_thread::get_id());
    EXPECT_EQ(deepest.load(), 1);
    passTime(2, 50);
    EXPECT_EQ(expiries().count(1), 3);

    service().start(timer, -5);  // a negative period counts as 0
    EXPECT_TRUE(expiries().waitFor(1, 4));
    service().start(timer, std::numeric_limits<int32_t>::min());  // the most negative one too
    EXPECT_TRUE(expiries().waitFor(1, 5));
}

TEST_F(Timers, ProceduresMayStopAndDeleteTimersTheirOwnIncluded) {
    int16_t own = create(1);
    int16_t other = create(2);
    int16_t third = create(3);
    int16_t created = -1;
    expiries().onExpiry(1, [&] {
        service().stop(other);
        service().remove(third);
        service().remove(own);
        created = service().create(4, &Expiries::proc);
        service().start(created, 1);
    });
    service().start(other, 200);
    service().start(third, 200);
    service().start(own, 1);
    ASSERT_TRUE(expiries().waitFor(1, 1));
    ASSERT_TRUE(expiries().waitFor(4, 1));  // a timer made inside a procedure works
    passTime(5, 400);
    EXPECT_EQ(expiries().count(2), 0);
    EXPECT_EQ(expiries().count(3), 0);
    service().start(own, 0);  // deleted from inside its own procedure
    passTime(5, 50);
    EXPECT_EQ(expiries().count(1), 1);
}

TEST_F(Timers, AProcedureWaitingForALockDoesNotBlockStopOrDelete) {
    // The driver's time-out procedure waits for the port lock, which the
    // thread that stops or deletes the timer may hold. Neither may wait for
    // the procedure.
    std::mutex portLock;
    int16_t timer = create(1);
    std::atomic<bool> inside{false};
    expiries().onExpiry(1, [&] {
        inside = true;
        std::lock_guard<std::mutex> hold(portLock);
    });
    {
        std::lock_guard<std::mutex> hold(portLock);
        service().start(timer, 0);
        while (!inside.load()) std::this_thread::yield();
        service().stop(timer);
        service().start(timer, 60000);
        service().remove(timer);
        EXPECT_EQ(service().create(2, &Expiries::proc) >= 0, true);
    }
    ASSERT_TRUE(expiries().waitFor(1, 1));
}

TEST_F(Timers, IdsAreSigned16BitAndRunOut) {
    service_ = std::make_unique<TimerService>(TimerService::MAX_TIMERS + 100);
    std::set<int16_t> ids;
    for (int i = 0; i < TimerService::MAX_TIMERS; ++i) {
        int16_t id = service().create(1, &Expiries::proc);
        ASSERT_GE(id, 0);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(TimerService::MAX_TIMERS));
    EXPECT_EQ(service().create(1, &Expiries::proc), -1);
    service().remove(123);
    EXPECT_EQ(service().create(1, &Expiries::proc), 123);
    // Ids arrive as ints widened with their sign; -1 names no timer.
    service().start(-1, 0);
    service().start(static_cast<int32_t>(0xFFFF0005), 0);  // low 16 bits: 5
    EXPECT_TRUE(expiries().waitFor(1, 1));
}

TEST_F(Timers, SteadyStartAndStopWakeNothingAndAllocateNothing) {
    // Until the thread has gone to sleep again after `sleeps` sleeps.
    auto sleptAgain = [&](uint64_t sleeps) {
        auto giveUp = std::chrono::steady_clock::now() + GENEROUS;
        for (;;) {
            TimerService::Diagnostics now = service().diagnostics();
            if (now.asleep && now.sleeps > sleeps) return true;
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::yield();
        }
    };
    ASSERT_TRUE(sleptAgain(0));
    int16_t response = create(1);
    uint64_t sleeps = service().diagnostics().sleeps;
    service().start(response, 60000);  // the thread slept with nothing armed
    ASSERT_TRUE(sleptAgain(sleeps));   // now until the response time-out
    uint64_t wakeups = service().diagnostics().wakeups;
    EXPECT_EQ(wakeups, 1u);
    {
        testing::AllocationCount counted;
        for (int i = 0; i < 10000; ++i) {
            // The response timer of one request after another.
            service().stop(response);
            service().start(response, 60000);
        }
        EXPECT_EQ(counted.allocations(), 0u);
    }
    // A thread that woke meanwhile (a second passed, say) found the timer
    // armed or, between a stop and a start, none: then it sleeps a second,
    // which the next start does not cut short either.
    EXPECT_EQ(service().diagnostics().wakeups, wakeups);
    ASSERT_TRUE(sleptAgain(0));
    // Only a deadline earlier than the one slept for wakes the thread.
    service().start(create(2), 0);
    EXPECT_EQ(service().diagnostics().wakeups, wakeups + 1);
}

TEST_F(Timers, ConcurrentUseFromManyThreads) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    std::vector<int16_t> timers;
    for (int i = 0; i < THREADS; ++i) timers.push_back(create(10 + i));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                int16_t mine = timers[static_cast<std::size_t>(t)];
                service().start(mine, round % 3);
                if (round % 5 == 0) service().stop(mine);
                if (round % 97 == 0) {
                    int16_t scratch = service().create(20 + t, &Expiries::proc);
                    service().start(scratch, 0);
                    service().remove(scratch);
                }
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (int16_t timer : timers) service().stop(timer);
    passTime(1, 20);
    int settled[THREADS];
    for (int t = 0; t < THREADS; ++t) settled[t] = expiries().count(10 + t);
    passTime(1, 50);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(expiries().count(10 + t), settled[t]);
}

}  // namespace
}  // namespace talven::hostkit
