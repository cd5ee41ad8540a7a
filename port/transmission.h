// Request queues, sending one request at a time, time-outs.
#ifndef TALVEN_PORT_TRANSMISSION_H
#define TALVEN_PORT_TRANSMISSION_H

#include <stdint.h>

#include "port/port_record.h"
#include "protocol/read_plan.h"

namespace talven {

int queueRequest(DriverRequest *request);
// Out of line: the send and receive paths inline what they call, and this
// runs only when a request waits behind another.
[[gnu::noinline]] void scheduleSend(PortRecord *record);
void sendStep(int32_t portNumber);

void onSendTimer(int32_t portNumber);          // TimerProc
void onResponseTimeout(int32_t portNumber);    // TimerProc
void onConnectionTimeout(int32_t portNumber);  // TimerProc
void onPortConnected(int32_t portNumber);      // PortEventProc, kind 6

// Every change to a port's pending queue outside the send step: a
// response time-out in progress tells by them which requests waited when
// it expired. Removal is noted before the request is unlinked.
void notePendingAppended(PortRecord *record, DriverRequest *request);
void notePendingRemoval(PortRecord *record, DriverRequest *request);
void notePendingEmptied(PortRecord *record);

// The plan the frame of `request`, the read in flight, was built from; null
// when its frame was not a read's or another has gone out since.
const ReadPlan *planOfReadInFlight(const PortRecord *record, const DriverRequest *request);

// Checks a request's unit against the port: ERR_NONE or ERR_BAD_UNIT.
int32_t checkUnit(const PortRecord *record, int16_t unit);

}  // namespace talven

#endif
