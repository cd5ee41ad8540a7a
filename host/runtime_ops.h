// The host runtime's operations as the driver calls them, resolved once by
// ordinal when the library is loaded.
#ifndef TALVEN_HOST_RUNTIME_OPS_H
#define TALVEN_HOST_RUNTIME_OPS_H

#include "host/host_runtime.h"

namespace talven {

// One member per row of host/runtime_operations.h: hostRuntime.portRead.
struct HostRuntimeOps {
#define TALVEN_RUNTIME_MEMBER(constant, ordinal, name, member, result, parameters, arguments) name##Fn member;
    TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_MEMBER)
#undef TALVEN_RUNTIME_MEMBER
};

// Filled by resolveHostRuntime; all null before.
extern HostRuntimeOps hostRuntime;

// Resolves every operation the driver uses. False (and every entry null)
// when the lookup is null or any ordinal resolves to null.
bool resolveHostRuntime(HostRuntimeProcAddressFn lookup);
// Every entry null again, as before the first resolve.
void clearHostRuntime();

}  // namespace talven

#endif
