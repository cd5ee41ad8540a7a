#include "hostkit/timer_service.h"

#include <algorithm>

namespace talven::hostkit {
namespace {

// How long the thread sleeps when timers exist but none is armed.
constexpr std::chrono::seconds IDLE_WAKE{1};

}  // namespace

TimerService::TimerService(int capacity) : timers_(static_cast<std::size_t>(std::clamp(capacity, 1, MAX_TIMERS))) {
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

TimerService::Timer *TimerService::find(int32_t timerId) {
    // Ids travel as the low 16 bits, widened with their sign.
    int16_t id = static_cast<int16_t>(timerId);
    if (id < 0 || id >= static_cast<int>(timers_.size())) return nullptr;
    Timer &timer = timers_[static_cast<std::size_t>(id)];
    if (!timer.inUse || timer.deleteAfter) return nullptr;
    return &timer;
}

int16_t TimerService::create(int32_t portNumber, TimerProc proc) {
    std::lock_guard<std::mutex> hold(mutex_);
    int count = static_cast<int>(timers_.size());
    // Ids are handed out round the table, so that a deleted id comes back
    // as late as possible and a stale id is unlikely to name a new timer.
    for (int step = 1; step <= count; ++step) {
        int id = (lastCreated_ + step) % count;
        Timer &timer = timers_[static_cast<std::size_t>(id)];
        if (timer.inUse) continue;
        timer = Timer{};
        timer.inUse = true;
        timer.portNumber = portNumber;
        timer.proc = proc;
        lastCreated_ = id;
        inUseBelow_ = std::max(inUseBelow_, id + 1);
        return static_cast<int16_t>(id);
    }
    return -1;
}

void TimerService::start(int32_t timerId, int32_t periodMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(periodMs, 0));
    bool wakeThread = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        Timer *timer = find(timerId);
        if (!timer) return;
        timer->armed = true;
        timer->deadline = deadline;
        if (deadline < sleepingUntil_) {
            sleepingUntil_ = deadline;
            ++diagnostics_.wakeups;
            wakeThread = true;
        }
    }
    if (wakeThread) wake_.notify_one();
}

void TimerService::stop(int32_t timerId) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (Timer *timer = find(timerId)) timer->armed = false;
}

void TimerService::remove(int32_t timerId) {
    std::lock_guard<std::mutex> hold(mutex_);
    Timer *timer = find(timerId);
    if (!timer) return;
    timer->armed = false;
    if (timer->running)
        timer->deleteAfter = true;
    else
        *timer = Timer{};
}

TimerService::Diagnostics TimerService::diagnostics() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return diagnostics_;
}

void TimerService::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!ending_) {
        Clock::time_point now = Clock::now();
        Clock::time_point earliest = Clock::time_point::max();
        bool anyTimer = false;
        Timer *due = nullptr;
        for (int id = 0; id < inUseBelow_; ++id) {
            Timer &timer = timers_[static_cast<std::size_t>(id)];
            anyTimer = anyTimer || timer.inUse;
            if (!timer.armed) continue;
            if (timer.deadline <= now) {
                if (!due || timer.deadline < due->deadline) due = &timer;
            } else {
                earliest = std::min(earliest, timer.deadline);
            }
        }

        if (due) {
            // One expiry per start: disarmed before its procedure runs, so
            // that the procedure (or anyone) may start it again.
            due->armed = false;
            due->running = true;
            TimerProc proc = due->proc;
            int32_t portNumber = due->portNumber;
            hold.unlock();
            if (proc) proc(portNumber);
            hold.lock();
            // The table never moves, so `due` still names the same slot.
            due->running = false;
            if (due->deleteAfter) *due = Timer{};
            continue;
        }

        if (earliest == Clock::time_point::max() && anyTimer) earliest = now + IDLE_WAKE;
        sleepingUntil_ = earliest;
        ++diagnostics_.sleeps;
        diagnostics_.asleep = true;
        if (earliest == Clock::time_point::max())
            wake_.wait(hold);
        else
            wake_.wait_until(hold, earliest);
        diagnostics_.asleep = false;
        sleepingUntil_ = Clock::time_point::min();
    }
}

}  // namespace talven::hostkit
