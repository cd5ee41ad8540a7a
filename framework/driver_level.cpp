#include "framework/driver_level.h"

#include <atomic>
#include <string.h>

#include "framework/complete_request.h"
#include "framework/driver_info.h"
#include "framework/host_service_calls.h"
#include "host/runtime_ops.h"
#include "platform/platform.h"
#include "port/port_lifecycle.h"
#include "port/port_table.h"

namespace talven {

namespace {
int16_t serialUsers = 0;
std::atomic<bool> loaded{false};
}  // namespace

bool loadDriver(HostRuntimeProcAddressFn lookup) {
    loaded.store(false);
    if (!resolveHostRuntime(lookup) || hostRuntime.serialSupportLoad(0, 0, 0, 0, 0) == 0) {
        clearHostRuntime();
        showMessageBox("Cannot find serial drivers\n", "Error");
        return false;
    }
    serialUsers = static_cast<int16_t>(serialUsers + 1);
    loaded.store(true);
    return true;
}

bool driverLoaded() { return loaded.load(std::memory_order_relaxed); }

void resetDriverState() {
    loaded.store(false);
    resetParameters();
    serialUsers = 0;
    storeHostServiceProc(nullptr);
    resetPortTable();
    clearHostRuntime();
}

int16_t serialSupportUsers() { return serialUsers; }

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
    int16_t before = serialUsers;
    serialUsers = static_cast<int16_t>(serialUsers - 1);
    if (before > 0) hostRuntime.serialSupportRelease();
    // The parameters of the last open belong to the session that ends here;
    // the next one starts from the defaults until its own first open. The
    // host services stay: ports closed after the shutdown still delete
    // their timers through them.
    resetParameters();
    return 1;
}

int answerQuery(DriverRequest *request) {
    const int16_t one = 1;
    memcpy(request->buffer, &one, sizeof one);
    return CompleteRequest(request);
}

}  // namespace talven
