#include "hostkit/host_service_proc.h"

#include <atomic>
#include <cstdarg>

#include "hostkit/timer_service.h"

namespace talven::hostkit {
namespace {

// Apart: a request may begin and end on different threads.
alignas(64) std::atomic<uint64_t> begun{0};
alignas(64) std::atomic<uint64_t> ended{0};

// The count of begun requests is the sequence; 0, which says the bracket
// is closed, is skipped when the count wraps.
uint32_t nextCookie() {
    const auto cookie = static_cast<uint32_t>(begun.fetch_add(1, std::memory_order_relaxed) + 1);
    return cookie != 0 ? cookie : 1;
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

}  // namespace

RequestCounts requestCounts() {
    RequestCounts counts;
    counts.begun = begun.load();
    counts.ended = ended.load();
    return counts;
}

}  // namespace talven::hostkit

using talven::hostkit::createTimer;
using talven::hostkit::timersIfCreated;

extern "C" int32_t talvenHostServiceProc(int32_t code, ...) {
    va_list arguments;
    va_start(arguments, code);
    int32_t result = 0;
    switch (code) {
    case SVC_CREATE_TIMER: {
        int32_t port = va_arg(arguments, int32_t);
        TimerProc proc = va_arg(arguments, TimerProc);
        result = createTimer(port, proc);
        break;
    }
    case SVC_START_TIMER: {
        int32_t timerId = va_arg(arguments, int32_t);
        int32_t periodMs = va_arg(arguments, int32_t);
        if (auto *timers = timersIfCreated()) timers->start(timerId, periodMs);
        break;
    }
    case SVC_STOP_TIMER:
        if (auto *timers = timersIfCreated()) timers->stop(va_arg(arguments, int32_t));
        break;
    case SVC_DELETE_TIMER:
        if (auto *timers = timersIfCreated()) timers->remove(va_arg(arguments, int32_t));
        break;
    case SVC_REQUEST_BEGIN: result = static_cast<int32_t>(talven::hostkit::nextCookie()); break;
    case SVC_REQUEST_END:
        // Its arguments (0 and the cookie) are not needed: any value closes the bracket.
        talven::hostkit::ended.fetch_add(1, std::memory_order_relaxed);
        break;
    default: break;
    }
    va_end(arguments);
    return result;
}
