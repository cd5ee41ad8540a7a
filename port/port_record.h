// Per-port state in host memory: the port record. The unit entries, the
// open parameter block and the statistics block are the host interface's
// (talven/host_blocks.h).
//
// Hosts hand the driver TALVEN_PORT_RECORD_BYTES of zeroed memory for it,
// aligned as malloc aligns: 823 bytes with 4-byte pointers (what DriverInfo
// announces), 1024 with 8-byte pointers; the record fits both, as checked
// in framework/layout_checks.cpp. No host reads its fields.
#ifndef TALVEN_PORT_PORT_RECORD_H
#define TALVEN_PORT_PORT_RECORD_H

#include <stdint.h>

#include "framework/driver_request.h"
#include "host/host_runtime.h"
#include "platform/platform.h"
#include "protocol/unit_entry.h"
#include "talven/host_blocks.h"

#pragma pack(push, 1)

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

#pragma pack(pop)

enum { MAX_PORTS = 32 };

#endif
