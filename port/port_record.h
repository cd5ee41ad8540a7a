// Per-port state in host memory: the port record, unit entries, the open
// parameter block and the statistics block.
//
// Hosts size a port record with sizeof(PortRecord) and hand the driver
// zeroed memory of that size, aligned as malloc aligns. With 4-byte
// pointers it fits the 823 bytes that DriverInfo announces; with 8-byte
// pointers it is larger than that. No host reads its fields.
#ifndef TALVEN_PORT_PORT_RECORD_H
#define TALVEN_PORT_PORT_RECORD_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "host/host_runtime.h"
#include "platform/platform.h"
#include "protocol/unit_entry.h"

typedef int (*TraceProc)(const char *label, const uint8_t *bytes, int16_t lengthWord);

#pragma pack(push, 1)

enum { STAT_COUNTERS = 24, STAT_NAMES = 20 };
enum {
    STAT_TIMEOUTS = 0,
    STAT_UNEXPECTED_RESPONSES = 2,
    STAT_TOTAL_REQUESTS = 4,
    STAT_TOTAL_RESPONSES = 5
};

// Counters 0-3 are the port's standard counters, 4-23 the driver's own;
// name i belongs to counter 4 + i.
typedef struct PortStatistics {
    uint32_t counters[STAT_COUNTERS];
    const char *names[STAT_NAMES];
} PortStatistics;

// Reasons for the send step to hold back.
enum {
    // The request in flight was withdrawn while its answer may still come:
    // until that answer has been dropped or its time-out has passed, the
    // next frame's answer could not be told from it.
    SEND_HOLD_WITHDRAWN = 1,
    // A response time-out is failing the requests that waited behind the
    // one in flight; requests queued by their callbacks go out after it.
    SEND_HOLD_TIMING_OUT = 2,
};

// Ordered for alignment: the lock first, at the record's own (malloc)
// alignment, then the pointers and the larger blocks.
typedef struct PortRecord {
    talven::PlatformLock lock;
    TraceProc traceCallback;
    UnitEntry *unitArray;
    PortStatistics statistics;
    HostPortBlock hostPort;
    RequestQueue pendingQueue;
    RequestQueue activeQueue;
    int16_t unitCount;
    int16_t portNumber;
    int16_t responseTimer;
    int16_t sendTimer;
    int16_t connectionTimer;
    int16_t portStatus;
    int16_t txLength;
    int16_t rxCount;
    uint8_t traceMode;
    uint8_t isTcpIp;
    uint8_t sendHold;  // SEND_HOLD_* bits: why the send step sends nothing now
    uint8_t txBuffer[PORT_BUFFER_BYTES];
    uint8_t rxBuffer[PORT_BUFFER_BYTES];
} PortRecord;

// Parameter block of REQ_OPEN_PORT.
typedef struct OpenPortBlock {
    int16_t unitCount;
    PortRecord *portRecord;
    UnitEntry *unitArray;
    int16_t openParameter;
    char portName[1];  // NUL-terminated, as long as the host makes it
} OpenPortBlock;

#pragma pack(pop)

enum { MAX_PORTS = 32 };

#endif
