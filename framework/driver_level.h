// Requests about the driver as a whole, and the load step.
#ifndef TALVEN_FRAMEWORK_DRIVER_LEVEL_H
#define TALVEN_FRAMEWORK_DRIVER_LEVEL_H

#include "framework/driver_request.h"
#include "framework/driver_state.h"  // resetDriverState, with the load step
#include "host/host_runtime.h"

namespace talven {

// Takes the serial-port support through the runtime found by `lookup`.
// False (the driver stays inert) when the runtime or an operation is
// missing or the support cannot be loaded; the message box has been shown.
bool loadDriver(HostRuntimeProcAddressFn lookup);
bool driverLoaded();

int16_t serialSupportUsers();

int initDriver(DriverRequest *request);      // REQ_INIT
int giveDriverInfo(DriverRequest *request);  // REQ_DRIVER_INFO
int setUpCard(DriverRequest *request);       // REQ_CARD_SETUP
int idle(DriverRequest *request);            // REQ_IDLE
int shutDown(DriverRequest *request);        // REQ_SHUTDOWN
int answerQuery(DriverRequest *request);     // REQ_QUERY

}  // namespace talven

#endif
