// The project's host runtime (libtalven-hostrt.so): what an embedding host
// configures, and the result codes its port operations give the driver.
//
// The runtime's operations themselves are reached through
// HostRuntimeProcAddress (host/host_runtime.h); the driver finds that symbol
// in the process's global scope, so a host links this library into its
// executable or loads it with RTLD_GLOBAL before it loads libtalven.so.
#ifndef TALVEN_RUNTIME_TALVEN_RUNTIME_H
#define TALVEN_RUNTIME_TALVEN_RUNTIME_H

#include <stdint.h>

#include "host/host_runtime.h"
#include "talven/host_request.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TALVEN_RUNTIME_API __attribute__((visibility("default")))

/* Non-zero results of PortOpen, PortRead, PortCheck, PortInitChannel and
   PortSetEventProc. The driver passes a failed PortOpen, PortInitChannel or
   PortRead result through as the request's internal error, so hosts meet
   these values in DriverRequest.error (host status 0x2008). They lie above
   every code the driver sets itself and below its 0x100000 family. */
enum {
    RT_ERROR_BAD_HANDLE = 0x3001,         /* the handle names no open port */
    RT_ERROR_BAD_PORT_NAME = 0x3002,      /* neither tcp:HOST:PORT nor serial:DEVICE[:BAUD[,8N1]] */
    RT_ERROR_LINE_SETTINGS = 0x3003,      /* the serial device refuses the speed or character format */
    RT_ERROR_OPEN_FAILED = 0x3004,        /* the serial device cannot be opened */
    RT_ERROR_TOO_MANY_PORTS = 0x3005,     /* every runtime port handle is in use */
    RT_ERROR_EVENT_KIND = 0x3006,         /* PortSetEventProc: a kind other than 1 and 6 */
    RT_ERROR_NOT_CONNECTED = 0x3010,      /* no connection yet: never made, or still being made */
    RT_ERROR_CONNECTION_LOST = 0x3011,    /* the peer closed or reset it; being re-established */
    RT_ERROR_DEVICE_LOST = 0x3012,        /* the serial device failed; being reopened */
    RT_ERROR_CONNECTION_REFUSED = 0x3013, /* the peer refused the connection; tried again in the background */
    RT_ERROR_HOST_NOT_FOUND = 0x3014,     /* the host name could not be looked up; tried again in the background */
    RT_ERROR_UNREACHABLE = 0x3015         /* no route to the host or its network; tried again in the background */
};

/* Where the runtime's one-line messages go (parameter warnings, and driver
   error reports when no driver error sink is set). The line has no trailing
   newline. Null restores the default, standard error. */
typedef void (*TalvenLogSink)(void *context, const char *line);
TALVEN_RUNTIME_API void talvenRuntimeSetLogSink(TalvenLogSink sink, void *context);

/* What ReportDriverError hands over: a completion whose internal error has
   no row in the driver's error map. `request` is valid only during the call. */
typedef struct TalvenDriverError {
    int8_t command;
    int16_t port;
    int16_t unit;
    int32_t error;
    uint16_t hostStatus;
    const DriverRequest *request;
} TalvenDriverError;
typedef void (*TalvenDriverErrorSink)(void *context, const TalvenDriverError *report);

/* The sink is called on the thread that completes the request, with the
   driver's port lock held: it must not wait for other driver work. Null
   restores the default, one line to the log sink. */
TALVEN_RUNTIME_API void talvenRuntimeSetDriverErrorSink(TalvenDriverErrorSink sink, void *context);

/* The INI file ParamGetInt reads (section [TALVEN] holds the driver's keys).
   Parsed once and read again when it changes, so edits apply at the next
   port open. "" means none: every key has its default. Null (and the state
   before any call) leaves the choice to the environment variable
   TALVEN_PARAMETER_FILE. Returns 0 when the file can be read now (or there
   is none), -1 otherwise, also for anything but a regular file of at most
   1 MiB (it is still used, and each read falls back to the defaults). */
TALVEN_RUNTIME_API int talvenRuntimeSetParameterFile(const char *path);

/* Number of event threads that ports are spread over (each port stays on
   one). 0 restores the default: 32, a thread for each of the driver's
   ports. Applies to ports opened afterwards. */
TALVEN_RUNTIME_API void talvenRuntimeSetEventThreads(int count);

/* Back-off of the background reconnection (TCP) and reopening (serial):
   the first attempt after a loss waits firstMs, each failure doubles the
   wait up to longestMs. Defaults 100 and 5000. Applies from the next wait. */
TALVEN_RUNTIME_API void talvenRuntimeSetReconnectDelays(int32_t firstMs, int32_t longestMs);

/* How long one TCP connection attempt may take before it counts as failed
   (default 3000 ms). */
TALVEN_RUNTIME_API void talvenRuntimeSetConnectTimeout(int32_t ms);

/* SerialSupportLoad calls minus SerialSupportRelease calls. */
TALVEN_RUNTIME_API int talvenRuntimeSerialSupportCount(void);

/* The lookup the driver uses: an operation by ordinal, null when none. */
TALVEN_RUNTIME_API void *HostRuntimeProcAddress(int32_t ordinal);

#ifdef __cplusplus
}
#endif

#endif
