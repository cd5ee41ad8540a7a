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
#define TALVEN_RUNTIME_IMPORT(name) __declspec(dllimport) std::remove_pointer_t<name##Fn> name;
extern "C" {
TALVEN_RUNTIME_IMPORT(ReportDriverError)
TALVEN_RUNTIME_IMPORT(QueueAppend)
TALVEN_RUNTIME_IMPORT(QueueTakeFirst)
TALVEN_RUNTIME_IMPORT(QueueRemove)
TALVEN_RUNTIME_IMPORT(QueueCount)
TALVEN_RUNTIME_IMPORT(QueueFirst)
TALVEN_RUNTIME_IMPORT(QueueNext)
TALVEN_RUNTIME_IMPORT(SerialSupportLoad)
TALVEN_RUNTIME_IMPORT(SerialSupportRelease)
TALVEN_RUNTIME_IMPORT(PortOpen)
TALVEN_RUNTIME_IMPORT(PortSetEventProc)
TALVEN_RUNTIME_IMPORT(PortCheck)
TALVEN_RUNTIME_IMPORT(PortRead)
TALVEN_RUNTIME_IMPORT(PortWrite)
TALVEN_RUNTIME_IMPORT(PortBoardParam)
TALVEN_RUNTIME_IMPORT(PortInitChannel)
TALVEN_RUNTIME_IMPORT(ParamGetInt)
}
#undef TALVEN_RUNTIME_IMPORT

namespace talven {

namespace {

template <typename Function>
void *addressOf(Function *function) {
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
        {ORD_REPORT_DRIVER_ERROR, addressOf(&ReportDriverError)},
        {ORD_QUEUE_APPEND, addressOf(&QueueAppend)},
        {ORD_QUEUE_TAKE_FIRST, addressOf(&QueueTakeFirst)},
        {ORD_QUEUE_REMOVE, addressOf(&QueueRemove)},
        {ORD_QUEUE_COUNT, addressOf(&QueueCount)},
        {ORD_QUEUE_FIRST, addressOf(&QueueFirst)},
        {ORD_QUEUE_NEXT, addressOf(&QueueNext)},
        {ORD_SERIAL_SUPPORT_LOAD, addressOf(&SerialSupportLoad)},
        {ORD_SERIAL_SUPPORT_RELEASE, addressOf(&SerialSupportRelease)},
        {ORD_PORT_OPEN, addressOf(&PortOpen)},
        {ORD_PORT_SET_EVENT_PROC, addressOf(&PortSetEventProc)},
        {ORD_PORT_CHECK, addressOf(&PortCheck)},
        {ORD_PORT_READ, addressOf(&PortRead)},
        {ORD_PORT_WRITE, addressOf(&PortWrite)},
        {ORD_PORT_BOARD_PARAM, addressOf(&PortBoardParam)},
        {ORD_PORT_INIT_CHANNEL, addressOf(&PortInitChannel)},
        {ORD_PARAM_GET_INT, addressOf(&ParamGetInt)},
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
