#include "tests/windows/test_runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<HostRuntimeProcAddressFn> installed{nullptr};

// A call the installed runtime cannot serve is a fault of the test set-up:
// stop at once rather than run into a null pointer.
template <int32_t Ordinal, typename Function>
Function operation() {
    HostRuntimeProcAddressFn lookup = installed.load();
    void *address = lookup != nullptr ? lookup(Ordinal) : nullptr;
    if (address == nullptr) {
        fprintf(stderr, "TALVENRT.DLL: nothing installed for ordinal %d\n", static_cast<int>(Ordinal));
        abort();
    }
    Function function;
    memcpy(&function, &address, sizeof function);
    return function;
}

}  // namespace

// talvenrt_test.def gives each of these its ordinal.
extern "C" {

void TestRuntimeInstall(HostRuntimeProcAddressFn lookup) { installed.store(lookup); }

void ReportDriverError(DriverRequest *request) {
    operation<ORD_REPORT_DRIVER_ERROR, ReportDriverErrorFn>()(request);
}
void QueueAppend(RequestQueue *queue, DriverRequest *request) {
    operation<ORD_QUEUE_APPEND, QueueAppendFn>()(queue, request);
}
DriverRequest *QueueTakeFirst(RequestQueue *queue) {
    return operation<ORD_QUEUE_TAKE_FIRST, QueueTakeFirstFn>()(queue);
}
int16_t QueueRemove(RequestQueue *queue, DriverRequest *request) {
    return operation<ORD_QUEUE_REMOVE, QueueRemoveFn>()(queue, request);
}
int16_t QueueCount(RequestQueue *queue) { return operation<ORD_QUEUE_COUNT, QueueCountFn>()(queue); }
DriverRequest *QueueFirst(RequestQueue *queue) { return operation<ORD_QUEUE_FIRST, QueueFirstFn>()(queue); }
DriverRequest *QueueNext(DriverRequest *request) { return operation<ORD_QUEUE_NEXT, QueueNextFn>()(request); }
int16_t SerialSupportLoad(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    return operation<ORD_SERIAL_SUPPORT_LOAD, SerialSupportLoadFn>()(a, b, c, d, e);
}
void SerialSupportRelease(void) { operation<ORD_SERIAL_SUPPORT_RELEASE, SerialSupportReleaseFn>()(); }
int16_t PortOpen(const char *portName, HostPortBlock *block, int16_t *openParameter) {
    return operation<ORD_PORT_OPEN, PortOpenFn>()(portName, block, openParameter);
}
int16_t PortSetEventProc(int16_t portHandle, PortEventProc proc, int16_t portNumber, int16_t eventKind) {
    return operation<ORD_PORT_SET_EVENT_PROC, PortSetEventProcFn>()(portHandle, proc, portNumber, eventKind);
}
int16_t PortCheck(int16_t portHandle) { return operation<ORD_PORT_CHECK, PortCheckFn>()(portHandle); }
int16_t PortRead(int16_t portHandle, uint8_t *destination, int16_t *count) {
    return operation<ORD_PORT_READ, PortReadFn>()(portHandle, destination, count);
}
int16_t PortWrite(int16_t portHandle, const uint8_t *source, int16_t count) {
    return operation<ORD_PORT_WRITE, PortWriteFn>()(portHandle, source, count);
}
void PortBoardParam(int16_t portHandle, const char *key, char destination[256]) {
    operation<ORD_PORT_BOARD_PARAM, PortBoardParamFn>()(portHandle, key, destination);
}
int16_t PortInitChannel(HostPortBlock *block, DriverRequest *request) {
    return operation<ORD_PORT_INIT_CHANNEL, PortInitChannelFn>()(block, request);
}
int32_t ParamGetInt(const char *section, const char *key, int32_t defaultValue) {
    return operation<ORD_PARAM_GET_INT, ParamGetIntFn>()(section, key, defaultValue);
}

}  // extern "C"
