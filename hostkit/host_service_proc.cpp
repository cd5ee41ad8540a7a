#include "hostkit/host_service_proc.h"

#include <atomic>
#include <cstdarg>

#include "hostkit/timer_service.h"

namespace talven::hostkit {
namespace {

std::atomic<uint32_t> lastCookie{0};
std::atomic<uint64_t> begun{0};
std::atomic<uint64_t> ended{0};

uint32_t nextCookie() {
    uint32_t cookie = lastCookie.fetch_add(1, std::memory_order_relaxed) + 1;
    return cookie != 0 ? cookie : lastCookie.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The timers behind talvenHostServiceProc; created at first use.
TimerService &hostTimers() {
    static TimerService service;
    return service;
}

}  // namespace

RequestCounts requestCounts() {
    RequestCounts counts;
    counts.begun = begun.load();
    counts.ended = ended.load();
    return counts;
}

}  // namespace talven::hostkit

using talven::hostkit::hostTimers;

extern "C" int32_t talvenHostServiceProc(int32_t code, ...) {
    va_list arguments;
    va_start(arguments, code);
    int32_t result = 0;
    switch (code) {
    case SVC_CREATE_TIMER: {
        int32_t port = va_arg(arguments, int32_t);
        TimerProc proc = va_arg(arguments, TimerProc);
        result = hostTimers().create(port, proc);
        break;
    }
    case SVC_START_TIMER: {
        int32_t timerId = va_arg(arguments, int32_t);
        int32_t periodMs = va_arg(arguments, int32_t);
        hostTimers().start(timerId, periodMs);
        break;
    }
    case SVC_STOP_TIMER: hostTimers().stop(va_arg(arguments, int32_t)); break;
    case SVC_DELETE_TIMER: hostTimers().remove(va_arg(arguments, int32_t)); break;
    case SVC_REQUEST_BEGIN:
        talven::hostkit::begun.fetch_add(1, std::memory_order_relaxed);
        result = static_cast<int32_t>(talven::hostkit::nextCookie());
        break;
    case SVC_REQUEST_END:
        (void)va_arg(arguments, int32_t);
        (void)va_arg(arguments, uint32_t);
        talven::hostkit::ended.fetch_add(1, std::memory_order_relaxed);
        result = 0;
        break;
    default: break;
    }
    va_end(arguments);
    return result;
}
