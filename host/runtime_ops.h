// The host runtime's operations as the driver calls them, resolved once by
// ordinal when the library is loaded.
#ifndef TALVEN_HOST_RUNTIME_OPS_H
#define TALVEN_HOST_RUNTIME_OPS_H

#include "host/host_runtime.h"

namespace talven {

struct HostRuntimeOps {
    ReportDriverErrorFn reportDriverError;
    QueueAppendFn queueAppend;
    QueueTakeFirstFn queueTakeFirst;
    QueueRemoveFn queueRemove;
    QueueCountFn queueCount;
    QueueFirstFn queueFirst;
    QueueNextFn queueNext;
    SerialSupportLoadFn serialSupportLoad;
    SerialSupportReleaseFn serialSupportRelease;
    PortOpenFn portOpen;
    PortSetEventProcFn portSetEventProc;
    PortCheckFn portCheck;
    PortReadFn portRead;
    PortWriteFn portWrite;
    PortBoardParamFn portBoardParam;
    PortInitChannelFn portInitChannel;
    ParamGetIntFn paramGetInt;
};

// Filled by resolveHostRuntime; all null before.
extern HostRuntimeOps hostRuntime;

// Resolves every operation the driver uses. False (and every entry null)
// when the lookup is null or any ordinal resolves to null.
bool resolveHostRuntime(HostRuntimeProcAddressFn lookup);
void clearHostRuntime();

}  // namespace talven

#endif
