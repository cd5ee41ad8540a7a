// The per-port trace of traffic and the port counters.
#ifndef TALVEN_PORT_TRACE_H
#define TALVEN_PORT_TRACE_H

#include <stdint.h>

#include "port/port_record.h"

namespace talven {

// Both run with the port's lock held. A port without a trace function
// costs one test, inline: every request passes both. Out of line and cold,
// so that the send and receive paths, which inline what they call, leave
// the trace's formatting out.
[[gnu::noinline, gnu::cold]] void traceTransmitTo(const char *label, PortRecord *record, int16_t command);
[[gnu::noinline, gnu::cold]] void traceReceiveTo(const char *label, PortRecord *record, int16_t command);

inline void traceTransmit(const char *label, PortRecord *record, int16_t command) {
    if (record->traceCallback != nullptr) traceTransmitTo(label, record, command);
}

inline void traceReceive(const char *label, PortRecord *record, int16_t command) {
    if (record->traceCallback != nullptr) traceReceiveTo(label, record, command);
}

int setTrace(DriverRequest *request);        // REQ_SET_TRACE
int copyStatistics(DriverRequest *request);  // REQ_STATISTICS

}  // namespace talven

#endif
