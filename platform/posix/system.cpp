#include <dlfcn.h>
#include <sched.h>

#include "platform/platform.h"

namespace talven {

void yieldProcessor() { sched_yield(); }

// The host process provides HostRuntimeProcAddress in its global scope.
HostRuntimeProcAddressFn platformRuntimeLookup() {
    void *symbol = dlsym(RTLD_DEFAULT, "HostRuntimeProcAddress");
    HostRuntimeProcAddressFn lookup = nullptr;
    static_assert(sizeof symbol == sizeof lookup, "function and data pointers share a width");
    __builtin_memcpy(&lookup, &symbol, sizeof lookup);
    return lookup;
}

}  // namespace talven
