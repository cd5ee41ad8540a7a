// The host's timers for the driver: one thread that sleeps until the
// earliest deadline and calls each expired timer's procedure.
//
// What the driver relies on, and this service keeps:
// - create does not start a timer; its id (0 to 32767, never -1) stays valid
//   until delete;
// - start arms the timer for one expiry after the period, measured from this
//   start: starting an armed timer begins the period anew; nothing repeats
//   by itself; a period of 0 (or less) expires as soon as possible, on the
//   timer thread, never inside start;
// - stop prevents a pending expiry; on a timer that is not armed it does
//   nothing;
// - delete removes the timer; a pending expiry never comes.
// Procedures run on the timer thread with no lock of the service held, so
// that they may create, start, stop and delete any timer, their own
// included, and whatever they call may do the same (the driver completes
// requests from its time-out procedure, and a host's completion may close
// the port, which deletes that very timer). No operation waits for a
// procedure to finish: a procedure may be waiting for a lock the caller of
// stop or delete holds.
//
// An expiry is decided, and the timer disarmed, by one atomic exchange of
// its deadline on the timer thread; the procedure is called right after. A
// stop or start that comes after that decision can no longer hold the call
// back: that is the instant the timer expired.
//
// Cost: start and stop take no lock: each is one atomic update of the
// timer's deadline word (and start reads the clock, no system call). create,
// delete and the thread's scan share the service's lock; a start takes it
// only when it has to wake the thread, which is when its deadline comes
// earlier than the one the thread sleeps until. A stopped timer's deadline
// just lets the thread wake once, find nothing due, and sleep on. With
// timers but none armed it sleeps a second at a time, so that the next
// start (the driver's response timer, 5 s) need not wake it either.
#ifndef TALVEN_HOSTKIT_TIMER_SERVICE_H
#define TALVEN_HOSTKIT_TIMER_SERVICE_H

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "talven/host_blocks.h"

namespace talven::hostkit {

class TimerService {
public:
    static constexpr int MAX_TIMERS = 32767;

    // `capacity` timers exist at most at a time (1 to MAX_TIMERS).
    explicit TimerService(int capacity = 1024);
    // Not from one of its own procedures: it waits for its thread.
    ~TimerService();
    TimerService(const TimerService &) = delete;
    TimerService &operator=(const TimerService &) = delete;

    // -1 when every id is in use.
    int16_t create(int32_t portNumber, TimerProc proc);
    // Inline (below): the driver starts and stops a timer for every request.
    void start(int32_t timerId, int32_t periodMs);
    // start, with the clock read by the caller (clockNs) just before.
    void startAt(int64_t nowNs, int32_t timerId, int32_t periodMs);
    void stop(int32_t timerId);
    void remove(int32_t timerId);

    // For checking that steady start/stop traffic costs no wake-ups.
    struct Diagnostics {
        uint64_t wakeups = 0;  // starts that had to wake the thread
        uint64_t sleeps = 0;   // times the thread went to sleep
        bool asleep = false;   // waiting now, for a deadline or a start
    };
    Diagnostics diagnostics() const;
    // The thread the procedures run on.
    std::thread::id threadId() const { return thread_.get_id(); }
    // The service's clock, in nanoseconds.
    static int64_t clockNs();

private:
    using Clock = std::chrono::steady_clock;

    // A timer's deadline word, in nanoseconds of Clock: FREE when no timer
    // holds the id for start and stop, DISARMED, or the armed deadline.
    // start and stop change it only from a value other than FREE, so that a
    // start racing a delete never arms a deleted timer.
    static constexpr int64_t FREE = INT64_MIN;
    static constexpr int64_t DISARMED = INT64_MAX;

    struct Timer {
        std::atomic<int64_t> deadline{FREE};
        // Under mutex_:
        bool inUse = false;        // the id is taken (until a running procedure returns)
        bool running = false;      // its procedure is being called now
        bool deleteAfter = false;  // deleted while running: free when it returns
        int32_t portNumber = 0;
        TimerProc proc = nullptr;
    };

    void run();
    // The table's index of an id; capacity_ or more for one outside it.
    static uint32_t indexOf(int32_t timerId);
    // Null for an id outside the table.
    Timer *slotOf(int32_t timerId);
    // Replaces the deadline of a timer that is not FREE; false when it is.
    static bool replaceDeadline(Timer &timer, int64_t deadline);
    // A start's deadline comes before the one the thread sleeps until.
    void wakeFor(int64_t deadline);
    // The earliest armed deadline of the table, DISARMED when none; `due`
    // receives the earliest one at or before `now`, if any.
    int64_t scan(int64_t now, Timer **due, bool *anyTimer);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<Timer[]> timers_;
    int capacity_;
    int lastCreated_ = -1;
    int inUseBelow_ = 0;  // no id at or above it was ever handed out
    // The deadline the thread sleeps until (nanoseconds of Clock); AWAKE
    // while it is awake, when it looks at every timer again before sleeping.
    // Written by the thread and, to a nearer deadline, by a start that wakes
    // it, both under mutex_; read by start without it.
    static constexpr int64_t AWAKE = INT64_MIN;
    std::atomic<int64_t> sleepingUntil_{AWAKE};
    Diagnostics diagnostics_;
    bool ending_ = false;
    std::thread thread_;
};

inline int64_t TimerService::clockNs() {
    // Clock's own source (steady_clock is CLOCK_MONOTONIC), read without
    // the C++ library's out-of-line now() on the way.
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

inline uint32_t TimerService::indexOf(int32_t timerId) {
    // Ids travel as the low 16 bits, widened with their sign: a negative
    // one, seen unsigned, is beyond the table too.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(timerId)));
}

inline TimerService::Timer *TimerService::slotOf(int32_t timerId) {
    const uint32_t index = indexOf(timerId);
    return index < static_cast<uint32_t>(capacity_) ? &timers_[index] : nullptr;
}

inline bool TimerService::replaceDeadline(Timer &timer, int64_t deadline) {
    int64_t seen = timer.deadline.load(std::memory_order_relaxed);
    do {
        if (seen == FREE) return false;
    } while (
        !timer.deadline.compare_exchange_weak(seen, deadline, std::memory_order_seq_cst, std::memory_order_relaxed));
    return true;
}

inline void TimerService::startAt(int64_t nowNs, int32_t timerId, int32_t periodMs) {
    const uint32_t index = indexOf(timerId);
    if (index >= static_cast<uint32_t>(capacity_)) return;
    // A period of 0 or less gives a deadline at or before now, which the
    // thread finds due at its next look: no clamp needed. Any int32_t
    // period keeps the sum far from the two marker values.
    const int64_t deadline = nowNs + int64_t{periodMs} * 1000000;
    if (!replaceDeadline(timers_[index], deadline)) return;
    // Paired with the thread's store of sleepingUntil_ and its second look
    // at the deadlines (both sequentially consistent): either this start
    // sees what the thread sleeps until, or the thread sees this deadline.
    if (deadline < sleepingUntil_.load(std::memory_order_seq_cst)) wakeFor(deadline);
}

inline void TimerService::start(int32_t timerId, int32_t periodMs) { startAt(clockNs(), timerId, periodMs); }

inline void TimerService::stop(int32_t timerId) {
    const uint32_t index = indexOf(timerId);
    if (index < static_cast<uint32_t>(capacity_)) replaceDeadline(timers_[index], DISARMED);
}

}  // namespace talven::hostkit

#endif
