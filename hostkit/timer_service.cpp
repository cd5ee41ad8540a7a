#include "hostkit/timer_service.h"

#include <algorithm>

namespace talven::hostkit {
namespace {

// How long the thread sleeps when timers exist but none is armed.
constexpr std::chrono::seconds IDLE_WAKE{1};

}  // namespace

TimerService::TimerService(int capacity)
    : timers_(new Timer[static_cast<std::size_t>(std::clamp(capacity, 1, MAX_TIMERS))]),
      capacity_(std::clamp(capacity, 1, MAX_TIMERS)) {
    thread_ = std::thread([this] { run(); });
}

TimerService::~TimerService() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

int16_t TimerService::create(int32_t portNumber, TimerProc proc) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Ids are handed out round the table, so that a deleted id comes back
    // as late as possible and a stale id is unlikely to name a new timer.
    for (int step = 1; step <= capacity_; ++step) {
        int id = (lastCreated_ + step) % capacity_;
        Timer &timer = timers_[static_cast<std::size_t>(id)];
        if (timer.inUse) continue;
        timer.inUse = true;
        timer.running = false;
        timer.deleteAfter = false;
        timer.portNumber = portNumber;
        timer.proc = proc;
        timer.deadline.store(DISARMED, std::memory_order_release);
        lastCreated_ = id;
        inUseBelow_ = std::max(inUseBelow_, id + 1);
        return static_cast<int16_t>(id);
    }
    return -1;
}

void TimerService::wakeFor(int64_t deadline) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The thread holds the lock from publishing its sleep until it
        // waits, so that the notification below cannot fall between.
        if (deadline >= sleepingUntil_.load(std::memory_order_relaxed)) return;
        sleepingUntil_.store(deadline, std::memory_order_relaxed);
        ++diagnostics_.wakeups;
    }
    wake_.notify_one();
}

void TimerService::remove(int32_t timerId) {
    Timer *timer = slotOf(timerId);
    if (!timer) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (!timer->inUse || timer->deleteAfter) return;
    // From here on start and stop leave it alone, and no expiry is decided.
    timer->deadline.store(FREE, std::memory_order_seq_cst);
    if (timer->running)
        timer->deleteAfter = true;
    else
        timer->inUse = false;
}

TimerService::Diagnostics TimerService::diagnostics() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return diagnostics_;
}

int64_t TimerService::scan(int64_t now, Timer **due, bool *anyTimer) {
    int64_t earliest = DISARMED;
    int64_t dueAt = DISARMED;
    for (int id = 0; id < inUseBelow_; ++id) {
        Timer &timer = timers_[static_cast<std::size_t>(id)];
        *anyTimer = *anyTimer || timer.inUse;
        int64_t deadline = timer.deadline.load(std::memory_order_seq_cst);
        if (deadline == FREE || deadline == DISARMED) continue;
        if (deadline <= now) {
            if (deadline < dueAt) {
                dueAt = deadline;
                *due = &timer;
            }
        } else {
            earliest = std::min(earliest, deadline);
        }
    }
    return earliest;
}

void TimerService::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!ending_) {
        int64_t now = clockNs();
        bool anyTimer = false;
        Timer *due = nullptr;
        int64_t earliest = scan(now, &due, &anyTimer);

        if (due) {
            // One expiry per start: disarmed before its procedure runs, so
            // that the procedure (or anyone) may start it again. A start or
            // stop that changed the deadline since the scan wins: look again.
            int64_t deadline = due->deadline.load(std::memory_order_relaxed);
            if (deadline == FREE || deadline == DISARMED || deadline > now ||
                !due->deadline.compare_exchange_strong(deadline, DISARMED, std::memory_order_seq_cst))
                continue;
            due->running = true;
            TimerProc proc = due->proc;
            int32_t portNumber = due->portNumber;
            hold.unlock();
            if (proc) proc(portNumber);
            hold.lock();
            // The table never moves, so `due` still names the same slot.
            due->running = false;
            if (due->deleteAfter) {
                due->deleteAfter = false;
                due->inUse = false;
            }
            continue;
        }

        if (earliest == DISARMED && anyTimer)
            earliest = now + std::chrono::duration_cast<std::chrono::nanoseconds>(IDLE_WAKE).count();
        sleepingUntil_.store(earliest, std::memory_order_seq_cst);
        // A start that armed a nearer deadline after the scan, and read
        // AWAKE, did not wake this thread: it is found here instead.
        bool nearer = false;
        bool ignored = false;
        Timer *ignoredDue = nullptr;
        if (scan(now, &ignoredDue, &ignored) < earliest || ignoredDue) nearer = true;
        if (nearer) {
            sleepingUntil_.store(AWAKE, std::memory_order_relaxed);
            continue;
        }
        ++diagnostics_.sleeps;
        diagnostics_.asleep = true;
        if (earliest == DISARMED)
            wake_.wait(hold);
        else
            wake_.wait_until(hold, Clock::time_point(std::chrono::nanoseconds(earliest)));
        diagnostics_.asleep = false;
        sleepingUntil_.store(AWAKE, std::memory_order_relaxed);
    }
}

}  // namespace talven::hostkit
