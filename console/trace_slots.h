// The driver's trace function carries no context pointer, so every port
// gets a function of its own: a fixed table of entry points, one per slot,
// each forwarding to the sink bound to its slot. As many slots as the
// driver has ports.
#ifndef TALVEN_CONSOLE_TRACE_SLOTS_H
#define TALVEN_CONSOLE_TRACE_SLOTS_H

#include <cstdint>

#include "port/port_record.h"

namespace talven::console {

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Called with the port's lock held, on the driver's threads: copy, and
    // return quickly.
    virtual void onTrace(const char *label, const uint8_t *bytes, int16_t lengthWord) = 0;
};

inline constexpr int kTraceSlots = 32;

// The entry point for `sink`, or null when every slot is taken.
TraceProc bindTraceSlot(FrameSink *sink);
// Frees the slot of `proc`. Only once the port no longer traces into it
// (tracing switched off or the port closed).
void releaseTraceSlot(TraceProc proc);

}  // namespace talven::console

#endif
