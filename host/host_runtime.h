// The host runtime: the operations the driver calls by ordinal, and the
// storage it reserves for the runtime inside its records.
//
// On POSIX the host process provides HostRuntimeProcAddress in its global
// symbol scope; on Windows the same ordinals are imported from TALVENRT.DLL.
#ifndef TALVEN_HOST_HOST_RUNTIME_H
#define TALVEN_HOST_HOST_RUNTIME_H

#include <stdint.h>

#include "framework/driver_request.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* A queue of requests. Its contents are the runtime's; all-zero bytes are
   an empty queue. 10 bytes with 4-byte pointers, 18 with 8-byte pointers. */
typedef struct RequestQueue {
    void *first;
    void *last;
    int16_t count;
} RequestQueue;

/* Port handle block, filled by PortOpen. Only portHandle is the driver's
   to read; the rest is the runtime's. */
typedef struct HostPortBlock {
    int16_t portHandle;
    uint8_t runtimeData[34];
} HostPortBlock;
#pragma pack(pop)

typedef void (*PortEventProc)(int32_t portNumber);

/* Event kinds of PortSetEventProc. */
enum { PORT_EVENT_DATA = 1, PORT_EVENT_CONNECTED = 6 };

/* Ordinals. */
enum {
    ORD_REPORT_DRIVER_ERROR = 13,
    ORD_QUEUE_APPEND = 20,
    ORD_QUEUE_TAKE_FIRST = 21,
    ORD_QUEUE_REMOVE = 22,
    ORD_QUEUE_COUNT = 23,
    ORD_QUEUE_FIRST = 24,
    ORD_QUEUE_NEXT = 25,
    ORD_SERIAL_SUPPORT_LOAD = 30,
    ORD_SERIAL_SUPPORT_RELEASE = 31,
    ORD_PORT_OPEN = 33,
    ORD_PORT_SET_EVENT_PROC = 34,
    ORD_PORT_CHECK = 35,
    ORD_PORT_READ = 37,
    ORD_PORT_WRITE = 38,
    ORD_PORT_BOARD_PARAM = 45,
    ORD_PORT_INIT_CHANNEL = 49,
    ORD_PARAM_GET_INT = 62
};

/* Prototypes of the operations, one per ordinal. */
typedef void (*ReportDriverErrorFn)(DriverRequest *request);
typedef void (*QueueAppendFn)(RequestQueue *queue, DriverRequest *request);
typedef DriverRequest *(*QueueTakeFirstFn)(RequestQueue *queue);
typedef int16_t (*QueueRemoveFn)(RequestQueue *queue, DriverRequest *request);
typedef int16_t (*QueueCountFn)(RequestQueue *queue);
typedef DriverRequest *(*QueueFirstFn)(RequestQueue *queue);
typedef DriverRequest *(*QueueNextFn)(DriverRequest *request);
typedef int16_t (*SerialSupportLoadFn)(int32_t, int32_t, int32_t, int32_t, int32_t);
typedef void (*SerialSupportReleaseFn)(void);
typedef int16_t (*PortOpenFn)(const char *portName, HostPortBlock *block, int16_t *openParameter);
typedef int16_t (*PortSetEventProcFn)(int16_t portHandle, PortEventProc proc, int16_t portNumber,
                                      int16_t eventKind);
typedef int16_t (*PortCheckFn)(int16_t portHandle);
typedef int16_t (*PortReadFn)(int16_t portHandle, uint8_t *destination, int16_t *count);
typedef int16_t (*PortWriteFn)(int16_t portHandle, const uint8_t *source, int16_t count);
typedef void (*PortBoardParamFn)(int16_t portHandle, const char *key, char destination[256]);
typedef int16_t (*PortInitChannelFn)(HostPortBlock *block, DriverRequest *request);
typedef int32_t (*ParamGetIntFn)(const char *section, const char *key, int32_t defaultValue);

/* What a host provides on POSIX: the address of an operation by ordinal,
   null when it has none. */
typedef void *(*HostRuntimeProcAddressFn)(int32_t ordinal);

#ifdef __cplusplus
}
#endif

#endif
