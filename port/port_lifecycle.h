// Opening, closing and initialising ports; the driver parameters.
#ifndef TALVEN_PORT_PORT_LIFECYCLE_H
#define TALVEN_PORT_PORT_LIFECYCLE_H

#include <stdint.h>

#include "port/port_record.h"

namespace talven {

struct DriverParameters {
    int16_t maxTimeouts;     // read and kept; a time-out is never retried
    int32_t connTimeout;     // ms of every TCP/IP port's connection wait
    int16_t maxOutstanding;  // read and kept; one request per port is on the wire
};

// The values of the last successful open, shared by all ports; the
// defaults before it and after REQ_SHUTDOWN (resetSessionState).
DriverParameters driverParameters();

int openPort(DriverRequest *request);     // REQ_OPEN_PORT
int closePort(DriverRequest *request);    // REQ_CLOSE_PORT
int initChannel(DriverRequest *request);  // REQ_INIT_CHANNEL

// Deletes the timers and removes the event registrations; the record's
// lock is held.
void releasePortResources(PortRecord *record);

void onPortData(int32_t portNumber);  // PortEventProc, kind 1

}  // namespace talven

#endif
