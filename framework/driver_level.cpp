#include "framework/driver_level.h"

#include <string.h>

#include "framework/complete_request.h"
#include "framework/driver_info.h"
#include "framework/driver_state.h"
#include "framework/host_service_calls.h"
#include "host/runtime_ops.h"
#include "platform/platform.h"

namespace talven {

bool loadDriver(HostRuntimeProcAddressFn lookup) {
    driverState.loaded.store(false);
    resetSessionState();
    if (!resolveHostRuntime(lookup) || hostRuntime.serialSupportLoad(0, 0, 0, 0, 0) == 0) {
        clearHostRuntime();
        showMessageBox("Cannot find serial drivers\n", "Error");
        return false;
    }
    driverState.serialUsers = static_cast<int16_t>(driverState.serialUsers + 1);
    driverState.loaded.store(true);
    return true;
}

bool driverLoaded() { return driverState.loaded.load(std::memory_order_relaxed); }

int16_t serialSupportUsers() { return driverState.serialUsers; }

int initDriver(DriverRequest *request) {
    const InitBlock *block = static_cast<const InitBlock *>(request->buffer);
    storeHostServiceProc(block->serviceProc);
    return CompleteRequest(request);
}

int giveDriverInfo(DriverRequest *request) {
    DriverInfo *address = &driverInfo;
    memcpy(request->buffer, &address, sizeof address);
    return CompleteRequest(request);
}

int setUpCard(DriverRequest *request) {
    showMessageBox("No card needed for serial driver\n", "Error");
    request->hostStatus = HOST_STATUS_CARD_SETUP;
    return 1;
}

int idle(DriverRequest *) { return 0; }

int shutDown(DriverRequest *) {
    const int16_t before = driverState.serialUsers;
    driverState.serialUsers = static_cast<int16_t>(before - 1);
    if (before > 0) hostRuntime.serialSupportRelease();
    // The parameters of the last open belong to the session that ends here;
    // the next one starts from the defaults until its own first open. The
    // host services stay: ports closed after the shutdown still delete
    // their timers through them.
    resetSessionState();
    return 1;
}

int answerQuery(DriverRequest *request) {
    const int16_t one = 1;
    memcpy(request->buffer, &one, sizeof one);
    return CompleteRequest(request);
}

}  // namespace talven
