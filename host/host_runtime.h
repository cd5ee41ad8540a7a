// The host runtime: the operations the driver calls by ordinal, and the
// storage it reserves for the runtime inside its records.
//
// On POSIX the host process provides HostRuntimeProcAddress in its global
// symbol scope; on Windows the same ordinals are imported from TALVENRT.DLL.
#ifndef TALVEN_HOST_HOST_RUNTIME_H
#define TALVEN_HOST_HOST_RUNTIME_H

#include <stdint.h>

#include "host/runtime_operations.h"
#include "talven/host_request.h"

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

/* The ordinals and the prototypes of the operations, one per ordinal:
   ORD_PORT_READ, PortReadFn. */
#define TALVEN_RUNTIME_ORDINAL(constant, ordinal, name, member, result, parameters, arguments) constant = ordinal,
enum { TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_ORDINAL) };
#undef TALVEN_RUNTIME_ORDINAL

#define TALVEN_RUNTIME_PROTOTYPE(constant, ordinal, name, member, result, parameters, arguments)                       \
    typedef result(*name##Fn) parameters;
TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_PROTOTYPE)
#undef TALVEN_RUNTIME_PROTOTYPE

/* What a host provides on POSIX: the address of an operation by ordinal,
   null when it has none. */
typedef void *(*HostRuntimeProcAddressFn)(int32_t ordinal);

#ifdef __cplusplus
}
#endif

#endif
