#include "host/runtime_ops.h"

#include <stddef.h>
#include <string.h>

namespace talven {

HostRuntimeOps hostRuntime;

namespace {

struct OrdinalSlot {
    int32_t ordinal;
    size_t offset;  // of the function pointer in HostRuntimeOps
};

const OrdinalSlot ordinalSlots[] = {
    {ORD_REPORT_DRIVER_ERROR, offsetof(HostRuntimeOps, reportDriverError)},
    {ORD_QUEUE_APPEND, offsetof(HostRuntimeOps, queueAppend)},
    {ORD_QUEUE_TAKE_FIRST, offsetof(HostRuntimeOps, queueTakeFirst)},
    {ORD_QUEUE_REMOVE, offsetof(HostRuntimeOps, queueRemove)},
    {ORD_QUEUE_COUNT, offsetof(HostRuntimeOps, queueCount)},
    {ORD_QUEUE_FIRST, offsetof(HostRuntimeOps, queueFirst)},
    {ORD_QUEUE_NEXT, offsetof(HostRuntimeOps, queueNext)},
    {ORD_SERIAL_SUPPORT_LOAD, offsetof(HostRuntimeOps, serialSupportLoad)},
    {ORD_SERIAL_SUPPORT_RELEASE, offsetof(HostRuntimeOps, serialSupportRelease)},
    {ORD_PORT_OPEN, offsetof(HostRuntimeOps, portOpen)},
    {ORD_PORT_SET_EVENT_PROC, offsetof(HostRuntimeOps, portSetEventProc)},
    {ORD_PORT_CHECK, offsetof(HostRuntimeOps, portCheck)},
    {ORD_PORT_READ, offsetof(HostRuntimeOps, portRead)},
    {ORD_PORT_WRITE, offsetof(HostRuntimeOps, portWrite)},
    {ORD_PORT_BOARD_PARAM, offsetof(HostRuntimeOps, portBoardParam)},
    {ORD_PORT_INIT_CHANNEL, offsetof(HostRuntimeOps, portInitChannel)},
    {ORD_PARAM_GET_INT, offsetof(HostRuntimeOps, paramGetInt)},
};

}  // namespace

void clearHostRuntime() { memset(&hostRuntime, 0, sizeof hostRuntime); }

bool resolveHostRuntime(HostRuntimeProcAddressFn lookup) {
    clearHostRuntime();
    if (lookup == nullptr) return false;
    HostRuntimeOps resolved;
    for (const OrdinalSlot &slot : ordinalSlots) {
        void *address = lookup(slot.ordinal);
        if (address == nullptr) return false;
        // Every member is a function pointer of the platform's one width.
        memcpy(reinterpret_cast<char *>(&resolved) + slot.offset, &address, sizeof address);
    }
    hostRuntime = resolved;
    return true;
}

}  // namespace talven
