// Taking requests back out of a port's queues.
#ifndef TALVEN_PORT_WITHDRAWAL_H
#define TALVEN_PORT_WITHDRAWAL_H

#include "framework/driver_request.h"

namespace talven {

int cancelRequest(DriverRequest *request);  // REQ_CANCEL
int flushPort(DriverRequest *request);      // REQ_FLUSH
int closeUnit(DriverRequest *request);      // REQ_CLOSE_UNIT

}  // namespace talven

#endif
