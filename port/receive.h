// Receiving answers: cutting frames out of the received bytes and routing
// each to the request in flight.
#ifndef TALVEN_PORT_RECEIVE_H
#define TALVEN_PORT_RECEIVE_H

#include <stdint.h>

#include "port/port_record.h"

namespace talven {

// Runs inside a port session, which holds the port's lock.
void receivePortData(PortRecord *record);

// The length of the answer at the start of the receive buffer, in the
// port's framing and without its terminator; 0 while none has all arrived.
int16_t frameReceived(const PortRecord *record);
void routeResponse(PortRecord *record, const uint8_t *frame, int16_t frameLength);

int handlePortEvent(DriverRequest *request);  // REQ_PORT_EVENT

}  // namespace talven

#endif
