#include "framework/driver_state.h"

#include "host/runtime_ops.h"
#include "port/port_table.h"

namespace talven {

// Zero-initialised before any code of the library runs (no constructor,
// so the load step cannot run before it): inert, nothing open. A load
// gives the parameters their defaults; nothing reads them before.
DriverState driverState;

void resetSessionState() {
    ParameterState &parameters = driverState.parameters;
    parameters.maxTimeouts.store(DEFAULT_MAX_TIMEOUTS);
    parameters.connTimeout.store(DEFAULT_CONN_TIMEOUT);
    parameters.maxOutstanding.store(DEFAULT_MAX_OUTSTANDING);
}

void resetDriverState() {
    driverState.loaded.store(false);
    driverState.serialUsers = 0;
    driverState.hostServiceProc.store(nullptr);
    resetSessionState();
    for (PortSlot &slot : driverState.slots) {
        slot.record.store(nullptr);
        slot.users[0].store(0);
        slot.users[1].store(0);
        slot.generation.store(0);
        slot.closing.store(false);
        slot.framesSent.store(0);
        slot.firstQueuedInTimeOut = nullptr;
        slot.plannedRead = nullptr;
        slot.queued = QueueCounts{};
    }
    resetThreadEntries();
    clearHostRuntime();
}

}  // namespace talven
