#include "hostkit/host_service_proc.h"

#include <atomic>
#include <cstdarg>

#include "hostkit/timer_service.h"

namespace talven::hostkit {
namespace {

// A counter with a cache line to itself: every request's thread updates
// both, a request may begin and end on different threads, and nothing else
// should move between cores with them.
struct alignas(64) LineCounter {
    std::atomic<uint64_t> value{0};
};
static_assert(sizeof(LineCounter) == 64);
LineCounter begun;
LineCounter ended;

// Cookies are the odd numbers in turn (twice the count of begun requests
// plus one), so that none is 0, which says the bracket is closed, also
// once they wrap.
constexpr uint64_t COOKIE_STEP = 2;
uint32_t nextCookie() {
    return static_cast<uint32_t>(begun.value.fetch_add(COOKIE_STEP, std::memory_order_relaxed) + 1);
}

// The timers behind talvenHostServiceProc; created by the first
// SVC_CREATE_TIMER. Until then no id is valid, so the other timer calls
// find nothing to do.
std::atomic<TimerService *> createdTimers{nullptr};

// Out of line: its one-time construction would otherwise cost every call
// of the service procedure the registers it keeps.
[[gnu::noinline]] int16_t createTimer(int32_t portNumber, TimerProc proc) {
    static TimerService service;
    createdTimers.store(&service, std::memory_order_release);
    return service.create(portNumber, proc);
}

TimerService *timersIfCreated() { return createdTimers.load(std::memory_order_acquire); }

// Apart from the procedure, which every service calls, as it is the only
// one that keeps values across a call (the clock's). The clock is read
// first, so that the service is looked up after it.
[[gnu::noinline]] int32_t startTimer(int32_t timerId, int32_t periodMs) {
    const int64_t now = TimerService::clockNs();
    if (TimerService *timers = timersIfCreated()) timers->startAt(now, timerId, periodMs);
    return 0;
}

// Out of line, as they are rare.
[[gnu::noinline]] int32_t deleteTimer(int32_t timerId) {
    if (TimerService *timers = timersIfCreated()) timers->remove(timerId);
    return 0;
}

}  // namespace

RequestCounts requestCounts() {
    RequestCounts counts;
    counts.begun = begun.value.load() / COOKIE_STEP;
    counts.ended = ended.value.load();
    return counts;
}

}  // namespace talven::hostkit

extern "C" int32_t talvenHostServiceProc(int32_t code, ...) {
    using namespace talven::hostkit;
    // The driver makes four calls for every request: its two brackets,
    // which need none of their arguments (the end accepts any cookie),
    // and a start and a stop of the port's response timer.
    if (code == SVC_REQUEST_BEGIN) return static_cast<int32_t>(nextCookie());
    if (code == SVC_REQUEST_END) {
        ended.value.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (code < SVC_CREATE_TIMER || code > SVC_DELETE_TIMER) return 0;
    va_list arguments;
    va_start(arguments, code);
    // The first argument of every timer service: the port of a new timer,
    // the timer's id otherwise. Stop and start, which come with every
    // request, are asked for first.
    const int32_t first = va_arg(arguments, int32_t);
    int32_t result = 0;
    if (code == SVC_STOP_TIMER) {
        if (TimerService *timers = timersIfCreated()) timers->stop(first);
    } else if (code == SVC_START_TIMER) {
        result = startTimer(first, va_arg(arguments, int32_t));
    } else if (code == SVC_CREATE_TIMER) {
        result = createTimer(first, va_arg(arguments, TimerProc));
    } else {
        result = deleteTimer(first);
    }
    va_end(arguments);
    return result;
}
