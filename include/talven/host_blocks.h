/* TALVEN's host interface: what a host fills in or reads besides the
 * request record. The parameter blocks of REQ_INIT, REQ_CARD_SETUP,
 * REQ_OPEN_PORT and REQ_OPEN_UNIT, the host services handed over with
 * REQ_INIT, the driver's description (REQ_DRIVER_INFO), a port's unit
 * entries and statistics (REQ_STATISTICS), the trace callback
 * (REQ_SET_TRACE), and the room a host gives each port record.
 *
 * Byte-packed, native pointer width; the driver checks every offset for
 * 4- and 8-byte pointers when it is built. */
#ifndef TALVEN_HOST_BLOCKS_H
#define TALVEN_HOST_BLOCKS_H

#include <stdint.h>

#include "talven/host_request.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ host services */

/* Variadic: arguments after the code, each passed as
     SVC_CREATE_TIMER   int32_t port, TimerProc proc   -> low 16 bits: timer id, -1 failure
     SVC_START_TIMER    int32_t timerId, int32_t ms    -> ignored
     SVC_STOP_TIMER     int32_t timerId                -> ignored
     SVC_DELETE_TIMER   int32_t timerId                -> ignored
     SVC_REQUEST_BEGIN  (none)                         -> hostCookie
     SVC_REQUEST_END    int32_t 0, uint32_t hostCookie -> new hostCookie */
typedef int32_t (*HostServiceProc)(int32_t code, ...);
typedef void (*TimerProc)(int32_t portNumber);

enum {
    SVC_CREATE_TIMER = 0,
    SVC_START_TIMER = 1,
    SVC_STOP_TIMER = 2,
    SVC_DELETE_TIMER = 3,
    SVC_REQUEST_BEGIN = 4,
    SVC_REQUEST_END = 5
};

/* REQ_SET_TRACE's callback, carried in the record's completion field. */
typedef int (*TraceProc)(const char *label, const uint8_t *bytes, int16_t lengthWord);

#pragma pack(push, 1)

/* Parameter block of REQ_INIT. */
typedef struct InitBlock {
    HostServiceProc serviceProc;
    int32_t hostValue;
} InitBlock;

/* Parameter block of REQ_CARD_SETUP; this driver uses none of it. */
typedef struct CardSetupBlock {
    int16_t value0;
    int16_t value1;
    int32_t value2;
    int32_t value3;
    int32_t value4;
} CardSetupBlock;

/* The driver's static description; REQ_DRIVER_INFO stores its address in
   the first bytes of the request's buffer. */
typedef struct DriverInfo {
    uint16_t hostWords[8];        /*   0: read only by the host */
    uint16_t preserveWriteStatus; /*  16: 1 keeps a REQ_WRITE's incoming status fields */
    int16_t requestTrailer;       /*  18: stored into bytes 256-257 of queued buffers */
    int16_t sendDelay;            /*  20: ms before each send; 0 or less sends at once */
    int16_t responseTimeout;      /*  22: ms to wait for an answer */
    int32_t pollReceive;          /*  24: non-zero: no data event, the host polls */
    int32_t hostParam;            /*  28: read only by the host */
    char description[64];         /*  32 */
    char name[32];                /*  96: also the parameter section */
} DriverInfo;

/* One unit (controller CPU) of a port; the host's array holds unitCount,
   zeroed, and the driver fills an entry when it binds a unit. */
typedef struct UnitEntry {
    uint8_t inUse;
    int16_t unitStatus;
    uint8_t asciiFraming;
    uint8_t cpu;
} UnitEntry;

enum { STAT_COUNTERS = 24, STAT_NAMES = 20 };
enum { STAT_TIMEOUTS = 0, STAT_UNEXPECTED_RESPONSES = 2, STAT_TOTAL_REQUESTS = 4, STAT_TOTAL_RESPONSES = 5 };

/* REQ_STATISTICS's buffer. Counters 0-3 are the port's standard counters,
   4-23 the driver's own; name i belongs to counter 4 + i. */
typedef struct PortStatistics {
    uint32_t counters[STAT_COUNTERS];
    const char *names[STAT_NAMES];
} PortStatistics;

/* The driver's per-port state, in memory the host provides: at least
   TALVEN_PORT_RECORD_BYTES zeroed bytes, aligned as malloc aligns. No host
   reads its fields. */
struct PortRecord;

/* Parameter block of REQ_OPEN_PORT. */
typedef struct OpenPortBlock {
    int16_t unitCount;
    struct PortRecord *portRecord;
    UnitEntry *unitArray;
    int16_t openParameter;
    char portName[1]; /* NUL-terminated, as long as the host makes it */
} OpenPortBlock;

/* REQ_OPEN_UNIT's buffer. Only the text pointer is the driver's to read;
   the block must hold at least REQUEST_BUFFER_BYTES bytes, since the probe
   stores the trailer at bytes 256-257 and its data word at the start. */
typedef struct UnitBlock {
    uint8_t hostBytes[14];
    const char *addressText;
} UnitBlock;

#pragma pack(pop)

/* The room of a port record: 823 bytes with 4-byte pointers (what
   DriverInfo announces), 1024 with 8-byte pointers. The driver's record
   fits it in every build. */
enum {
    TALVEN_PORT_RECORD_BYTES_4 = 823,
    TALVEN_PORT_RECORD_BYTES_8 = 1024,
    TALVEN_PORT_RECORD_BYTES = sizeof(void *) == 4 ? TALVEN_PORT_RECORD_BYTES_4 : TALVEN_PORT_RECORD_BYTES_8
};

#ifdef __cplusplus
}
#endif

#endif
