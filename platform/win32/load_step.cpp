// Linked into TALVEN.dll only: the host runtime's operations, imported by
// ordinal from TALVENRT.DLL, and the load notification, which takes the
// serial-port support or refuses the load.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "framework/driver_level.h"
#include "host/host_runtime.h"
#include "platform/platform.h"
#include "platform/win32/message_route.h"

// The names exist only in the import library made from talvenrt.def; the
// DLL's import table holds the ordinals. Declared from the same function
// types the driver calls them through, so the two cannot drift apart.
#define TALVEN_RUNTIME_IMPORT(constant, ordinal, name, member, result, parameters, arguments)                          \
    __declspec(dllimport) std::remove_pointer_t<name##Fn> name;
extern "C" {
TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_IMPORT)
}
#undef TALVEN_RUNTIME_IMPORT

namespace talven {

namespace {

template <typename Function> void *addressOf(Function *function) {
    void *address;
    static_assert(sizeof address == sizeof function, "function and data pointers share a width");
    memcpy(&address, &function, sizeof address);
    return address;
}

struct RuntimeImport {
    int32_t ordinal;
    void *address;
};

// The loader has bound every import before DllMain runs (a missing ordinal
// fails the load there), so no entry is null. Built on each call: it runs
// under the loader lock, where no function-local static guard is wanted.
void *importedOperation(int32_t ordinal) {
    const RuntimeImport imports[] = {
#define TALVEN_RUNTIME_IMPORTED(constant, ordinal, name, member, result, parameters, arguments)                        \
    {constant, addressOf(&name)},
        TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_IMPORTED)
#undef TALVEN_RUNTIME_IMPORTED
    };
    for (const RuntimeImport &entry : imports) {
        if (entry.ordinal == ordinal) return entry.address;
    }
    return nullptr;
}

}  // namespace

HostRuntimeProcAddressFn platformRuntimeLookup() { return &importedOperation; }

}  // namespace talven

// Returning FALSE from the attach notification makes LoadLibrary fail, after
// the message box has been dismissed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    talven::readMessageRoute();
    return talven::loadDriver(talven::platformRuntimeLookup()) ? TRUE : FALSE;
}
