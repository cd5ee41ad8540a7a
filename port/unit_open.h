// Opening a unit: binding an entry of the port's units and probing it.
#ifndef TALVEN_PORT_UNIT_OPEN_H
#define TALVEN_PORT_UNIT_OPEN_H

#include "framework/driver_request.h"

namespace talven {

int openUnit(DriverRequest *request);  // REQ_OPEN_UNIT

}  // namespace talven

#endif
