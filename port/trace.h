// The per-port trace of traffic and the port counters.
#ifndef TALVEN_PORT_TRACE_H
#define TALVEN_PORT_TRACE_H

#include <stdint.h>

#include "port/port_record.h"

namespace talven {

// Both run with the port's lock held.
void traceTransmit(const char *label, PortRecord *record, int16_t command);
void traceReceive(const char *label, PortRecord *record, int16_t command);

int setTrace(DriverRequest *request);        // REQ_SET_TRACE
int copyStatistics(DriverRequest *request);  // REQ_STATISTICS

}  // namespace talven

#endif
