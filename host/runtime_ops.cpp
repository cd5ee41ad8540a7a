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
#define TALVEN_RUNTIME_SLOT(constant, ordinal, name, member, result, parameters, arguments)                            \
    {constant, offsetof(HostRuntimeOps, member)},
    TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_SLOT)
#undef TALVEN_RUNTIME_SLOT
};

// Two rows with one ordinal would be two equal case labels, which do not
// compile.
constexpr bool listed(int32_t ordinal) {
    switch (ordinal) {
#define TALVEN_RUNTIME_CASE(constant, ordinal, name, member, result, parameters, arguments) case constant:
        TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_CASE)
#undef TALVEN_RUNTIME_CASE
        return true;
    default: return false;
    }
}
static_assert(listed(ORD_PORT_READ) && !listed(0), "every ordinal is listed once");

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
