/* TALVEN's host interface: the request record a host hands to Driver, its
 * command codes, data types, host status codes and buffer sizes.
 *
 * Byte-packed, native pointer width. The offsets in the comments are those
 * of the 32-bit host interface (4-byte pointers); with 8-byte pointers
 * every field from `unit` on sits 4 bytes further, and the record is 69
 * bytes. The driver checks both layouts when it is built.
 *
 * The parameter blocks of the commands are in talven/host_blocks.h. */
#ifndef TALVEN_HOST_REQUEST_H
#define TALVEN_HOST_REQUEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DriverRequest;

typedef int (*CompletionProc)(struct DriverRequest *request);

#pragma pack(push, 1)
typedef struct DriverRequest {
    uint8_t reserved0[12];     /*  0: the host's and the runtime's (queue links) */
    uint8_t busy;              /* 12 */
    int8_t command;            /* 13 */
    int16_t port;              /* 14 */
    uint8_t reserved16[4];     /* 16 */
    int16_t bufferSize;        /* 20 */
    void *buffer;              /* 22 */
    int16_t unit;              /* 26 */
    int8_t dataType;           /* 28 */
    int16_t elementBits;       /* 29 */
    int32_t device;            /* 31 */
    int32_t address;           /* 35 */
    int16_t count;             /* 39 */
    uint16_t hostStatus;       /* 41 */
    uint16_t auxStatus;        /* 43 */
    int32_t error;             /* 45 */
    uint32_t hostCookie;       /* 49 */
    uint8_t reserved53[4];     /* 53 */
    CompletionProc completion; /* 57 */
} DriverRequest;
#pragma pack(pop)

/* Command codes. */
enum {
    REQ_INIT = 0,
    REQ_OPEN_PORT = 1,
    REQ_INIT_CHANNEL = 2,
    REQ_OPEN_UNIT = 3,
    REQ_READ = 4,
    REQ_WRITE = 5,
    REQ_CANCEL = 7,
    REQ_PORT_EVENT = 8,
    REQ_GEOMETRY = 9,
    REQ_CLOSE_UNIT = 10,
    REQ_FLUSH = 11,
    REQ_CLOSE_PORT = 12,
    REQ_ADDRESS_TEXT = 13,
    REQ_STATISTICS = 14,
    REQ_SET_TRACE = 15,
    REQ_DRIVER_INFO = 16,
    REQ_PROBE_UNIT = 17,
    REQ_CARD_SETUP = 18,
    REQ_IDLE = 19,
    REQ_READ_ALT = 20,
    REQ_WRITE_ALT = 21,
    REQ_SHUTDOWN = 22,
    REQ_QUERY = 30
};

/* dataType values. */
enum { DATA_BITS = 0, DATA_WORDS = 1, DATA_RAW = 4 };

/* Host status codes the driver writes. */
enum {
    HOST_STATUS_OK = 0,
    HOST_STATUS_CARD_SETUP = 1,
    HOST_STATUS_WITHDRAWN = 0x2002,
    HOST_STATUS_FAILED = 0x2008,
    HOST_STATUS_CONTROLLER_BUSY = 0x2009,
    HOST_STATUS_UNIT_ADDRESS = 0x4015
};

/* A read or write buffer holds 256 data bytes; the driver stores the
   request trailer at bytes 256 and 257, so every buffer handed to a
   queued command must hold at least this many bytes. */
enum { REQUEST_DATA_BYTES = 256, REQUEST_BUFFER_BYTES = 258 };

/* The library's one export. */
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    int Driver(DriverRequest *request);

#ifdef __cplusplus
}
#endif

#endif
