// The HostServiceProc that the host kit hands the driver with REQ_INIT:
// timers from one process-wide TimerService, and request cookies.
#ifndef TALVEN_HOSTKIT_HOST_SERVICE_PROC_H
#define TALVEN_HOSTKIT_HOST_SERVICE_PROC_H

#include <cstdint>

#include "talven/host_blocks.h"

extern "C" {
// Variadic, as the driver calls it (talven/host_blocks.h lists the
// arguments of each code). Unknown codes return 0.
int32_t talvenHostServiceProc(int32_t code, ...);
}

namespace talven::hostkit {

// Cookies: SVC_REQUEST_BEGIN hands out a sequence number (the odd numbers
// in turn, never 0) and SVC_REQUEST_END, which accepts any value, gives
// back 0, so that a completed request's hostCookie shows its bracket
// closed.
struct RequestCounts {
    uint64_t begun = 0;
    uint64_t ended = 0;
};
RequestCounts requestCounts();

}  // namespace talven::hostkit

#endif
