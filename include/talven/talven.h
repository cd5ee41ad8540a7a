/* TALVEN's C API: read and write controller memory from any language that
 * can call C.
 *
 *   talven_host *host;  talven_line *line;  talven_unit *unit;
 *   talven_host_create(NULL, NULL, &host);
 *   talven_line_open(host, "tcp:127.0.0.1:5000", 5000, &line, NULL);
 *   talven_unit_open(line, "-C1", 5000, &unit, NULL);
 *   uint16_t words[4];
 *   int status = talven_read_text(unit, "D100", 4, words, NULL);   (D100..D103)
 *   if (status != TALVEN_OK) puts(talven_strerror(status));
 *   talven_host_destroy(host);                    (closes the line and unit too)
 *
 * Conventions.
 * - Every call that can fail returns a status: TALVEN_OK (0) or one of the
 *   negative TALVEN_E_* codes. Calls that hand a request to the driver also
 *   fill an optional talven_result with the driver's host status and
 *   internal error.
 * - Handles are opaque. A line belongs to its host, a unit to its line:
 *   closing a line closes its units, destroying the host closes its lines,
 *   and their handles are invalid afterwards.
 * - Values are one uint16_t per element: a word, or 0/1 for a bit.
 * - Time-outs are in milliseconds; 0 or less waits as long as the driver
 *   does (its response time-out, 5 s; its connection time-out, ConnTimeout).
 *   A call whose own time-out runs out takes its request back and returns
 *   TALVEN_E_TIMEOUT.
 *
 * Threads. Every call may be made from any thread, also on the same unit at
 * once, except: a handle must not be used while, or after, it is closed;
 * the synchronous calls (line and unit open and close, talven_read,
 * talven_write, talven_read_text, talven_write_text, talven_request_wait,
 * talven_host_destroy) must not be made from a completion or trace
 * callback, which run on the driver's threads with the line's lock held. From a callback a program may submit, cancel, flush and read
 * statistics.
 *
 * One host lives in a process at a time.
 */
#ifndef TALVEN_TALVEN_H
#define TALVEN_TALVEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ statuses */

enum {
    TALVEN_OK = 0,
    TALVEN_E_ARGUMENT = -1,      /* a null handle or pointer, a count or mode out of range */
    TALVEN_E_NO_DRIVER = -2,     /* libtalven.so cannot be loaded, or serves nothing */
    TALVEN_E_HOST_OPEN = -3,     /* another host is alive in this process */
    TALVEN_E_LINE = -4,          /* the driver refused to open the line (port name, no free slot) */
    TALVEN_E_NO_CONNECTION = -5, /* no connection within the time-out, or the connection was lost */
    TALVEN_E_TIMEOUT = -6,       /* no answer within the time-out */
    TALVEN_E_CONTROLLER = -7,    /* the controller answered with an error code */
    TALVEN_E_BAD_ANSWER = -8,    /* the answer made no sense (wrong CPU, malformed) */
    TALVEN_E_REFUSED = -9,       /* the driver refused the request (see the internal error) */
    TALVEN_E_WITHDRAWN = -10,    /* taken back by a flush, or a unit or line close */
    TALVEN_E_CANCELLED = -11,    /* taken back by talven_request_cancel */
    TALVEN_E_CLOSED = -12,       /* the line is closed */
    TALVEN_E_PENDING = -13,      /* the request has not ended (or is still submitted) */
    TALVEN_E_ADDRESS = -14,      /* an address text that names no element */
    TALVEN_E_NO_MEMORY = -15,
    TALVEN_E_SIMULATOR = -16, /* the built-in simulator cannot start */
    TALVEN_E_UNIT = -17       /* bad unit address text or port name (no CPU -C1 to -C4, bad -F) */
};

/* The status's meaning, in a few words ("no answer within the time-out").
 * Never null; a code this library does not know gives "unknown status". */
const char *talven_strerror(int status);

/* What the driver said about a request. host_status and error are 0 when
 * the driver never saw the request. */
typedef struct talven_result {
    int status;           /* the call's own status, as it returned it */
    uint16_t host_status; /* the driver's host status: 0, 0x2002 withdrawn, 0x2008 failed, ... */
    int32_t error;        /* the driver's internal error: 20 time-out, 0x3011 connection lost, ... */
} talven_result;

/* One line of text for a result: the status's words, then host status and
 * internal error in hex. Writes at most `size` bytes, always terminated
 * (when size > 0); returns the length the whole text needs. */
size_t talven_result_text(const talven_result *result, char *text, size_t size);

/* "1.0.6", the library's version; and 10000 * major + 100 * minor + patch. */
const char *talven_version(void);
int talven_version_number(void);

/* ------------------------------------------------------------ handles */

typedef struct talven_host talven_host;
typedef struct talven_line talven_line;
typedef struct talven_unit talven_unit;
typedef struct talven_request talven_request;
typedef struct talven_sim talven_sim;

/* Loads the driver and starts the host runtime. `parameter_file`: the INI
 * file whose [TALVEN] section holds the driver's keys, or NULL.
 * `driver_path`: libtalven.so to load, or NULL for $TALVEN_DRIVER, then the
 * one next to this library, then the host kit's own search. */
int talven_host_create(const char *parameter_file, const char *driver_path, talven_host **host);
/* Closes every line (their pending requests end TALVEN_E_WITHDRAWN) and
 * stops the driver. NULL is ignored. */
void talven_host_destroy(talven_host *host);
/* The driver's response time-out, 1 to 32767 ms (5000 when the host
 * starts): TALVEN_E_PENDING while a line is open (set it before). */
int talven_host_set_response_timeout(talven_host *host, int timeout_ms);

/* Units a line has room for. */
enum { TALVEN_UNITS_PER_LINE = 16 };

/* Opens a line by port name ("tcp:HOST:PORT", "serial:/dev/ttyS0:9600,8N1")
 * and waits for it to be usable: a TCP line until it is connected. */
int talven_line_open(talven_host *host, const char *port_name, int timeout_ms, talven_line **line,
                     talven_result *result);
/* Flushes and closes the line and its units. NULL is ignored. */
void talven_line_close(talven_line *line);

/* Opens a unit from its address text ("-C1" CPU 1, ASCII framing; "-C2 -F0"
 * CPU 2, binary framing) and probes it with a read: TALVEN_E_UNIT for a
 * bad text, TALVEN_E_TIMEOUT when the probe gets no answer in time. */
int talven_unit_open(talven_line *line, const char *address_text, int timeout_ms, talven_unit **unit,
                     talven_result *result);
/* Closes the unit; its pending requests end TALVEN_E_WITHDRAWN. */
void talven_unit_close(talven_unit *unit);

/* ------------------------------------------------------------ reads and writes */

/* Access: element by element as bits, or as 16-bit words. */
enum { TALVEN_BITS = 0, TALVEN_WORDS = 1 };

/* Most bits a device-row call or an asynchronous call takes (words: 128).
 * These are one request each: the driver refuses what the unit's framing
 * cannot carry in one (ASCII reads: 53 words or 208 bits; binary: 127
 * words or 2032 bits; writes: ASCII 63 words or 248 bits, binary 127 words
 * or 256 bits). The address-text calls split longer ranges themselves. */
enum { TALVEN_MAX_ELEMENTS = 2032 };

/* By device number (the row of the driver's device table; 32 is "D") and
 * element address. Reads `count` elements into `values`; on failure
 * `values` is left as it was. */
int talven_read(talven_unit *unit, int32_t device, int32_t address, int count, int access, uint16_t *values,
                int timeout_ms, talven_result *result);
int talven_write(talven_unit *unit, int32_t device, int32_t address, int count, int access, const uint16_t *values,
                 int timeout_ms, talven_result *result);

/* By address text, as the talven command takes it: "D100", "M0", "X513",
 * "D100.5" (bit 5 of D100); the area decides bit or word access, and a
 * text with ":COUNT" must agree with `count`. Any count up to 65536: a
 * range longer than one request carries goes as several, one after the
 * other, each waiting at most the driver's response time-out. On failure
 * `values` may hold what the requests before the failed one read.
 * TALVEN_E_ADDRESS when the text names no element of this unit's framing. */
/* What an address text names on this unit: its access (TALVEN_BITS or
 * TALVEN_WORDS) and its count (the text's ":COUNT", else 1). Either
 * pointer may be NULL. */
int talven_address_info(talven_unit *unit, const char *address, int *access, int *count);
int talven_read_text(talven_unit *unit, const char *address, int count, uint16_t *values, talven_result *result);
int talven_write_text(talven_unit *unit, const char *address, int count, const uint16_t *values, talven_result *result);

/* ------------------------------------------------------------ asynchronous requests */

/* Called once for every submitted request when it ends (also when it is
 * cancelled, withdrawn or refused after submission), on a driver thread or
 * on the thread that cancelled, flushed or closed. It may resubmit the same
 * request and may destroy it. */
typedef void (*talven_completion)(talven_request *request, void *context);

/* A reusable request. Destroying a pending request lets it run to its end
 * (its callback is still called) and frees it then. */
int talven_request_create(talven_request **request);
void talven_request_destroy(talven_request *request);

/* Submit; TALVEN_OK when submitted (the callback will be called), otherwise
 * nothing was submitted and the callback is not called. */
int talven_read_async(talven_unit *unit, talven_request *request, int32_t device, int32_t address, int count,
                      int access, talven_completion completion, void *context);
int talven_write_async(talven_unit *unit, talven_request *request, int32_t device, int32_t address, int count,
                       int access, const uint16_t *values, talven_completion completion, void *context);

/* By address text, as talven_read_text, in one request: a range longer
 * than one request carries is refused by the driver. */
int talven_read_text_async(talven_unit *unit, talven_request *request, const char *address, int count,
                           talven_completion completion, void *context);
int talven_write_text_async(talven_unit *unit, talven_request *request, const char *address, int count,
                            const uint16_t *values, talven_completion completion, void *context);

/* Takes the request back: TALVEN_OK if it was (it ends TALVEN_E_CANCELLED,
 * its callback called before this returns), TALVEN_E_PENDING if it is
 * ending on its own already, TALVEN_E_ARGUMENT if it is not pending.
 * Safe from a completion callback of the same line. From another thread
 * it races with the request's own completion inside the driver's interface
 * (both touch the request record): the outcome is still one end, but a
 * race detector reports it. */
int talven_request_cancel(talven_request *request);

/* Waits until the request has ended and its callback returned, at most
 * `timeout_ms` (0 or less: without limit). Returns the request's status,
 * or TALVEN_E_PENDING if it has not ended in time. */
int talven_request_wait(talven_request *request, int timeout_ms);
/* The request's status (TALVEN_E_PENDING while it has not ended), with the
 * driver's host status and internal error in `result`. */
int talven_request_status(talven_request *request, talven_result *result);
/* Copies the elements a finished read delivered (at most `capacity`);
 * returns their number, or a negative status. */
int talven_request_values(talven_request *request, uint16_t *values, int capacity);

/* ------------------------------------------------------------ line services */

/* Every pending request of the line ends TALVEN_E_WITHDRAWN. */
int talven_line_flush(talven_line *line);

/* The line's counters since it opened (or the last reset). */
typedef struct talven_statistics {
    uint32_t requests;             /* frames sent */
    uint32_t responses;            /* answers received */
    uint32_t timeouts;             /* requests that got no answer in time */
    uint32_t unexpected_responses; /* answers nobody waited for */
} talven_statistics;
int talven_line_statistics(talven_line *line, talven_statistics *statistics, int reset);
/* The driver's own named counters, index 0 upward: TALVEN_E_ARGUMENT past
 * the last. `name` stays valid while the line is open. */
int talven_line_counter(talven_line *line, int index, const char **name, uint32_t *value);

/* Trace: every frame that goes out or comes in, as the driver sees it.
 * `label` says which ("Transmit", "Receive", "ERROR: Transmit"...), `ascii`
 * is 1 on an ASCII-framed line. Called on the driver's threads with the
 * line's lock held. */
typedef void (*talven_trace)(void *context, const char *label, const uint8_t *bytes, int length, int ascii);
enum {
    TALVEN_TRACE_ALL = 0,       /* every frame */
    TALVEN_TRACE_NOT_READS = 1, /* all but reads */
    TALVEN_TRACE_ON_ERROR = 2   /* only while the line is in error */
};
/* A null `trace` ends tracing; once this returns, the old callback is no
 * longer running. At most 32 lines trace at once (TALVEN_E_NO_MEMORY past). */
int talven_line_trace(talven_line *line, int mode, talven_trace trace, void *context);

/* ------------------------------------------------------------ the built-in simulator */

/* The simulated controller the talven command uses when no port is named,
 * in this process, on 127.0.0.1 with a port the system picks. D100 counts
 * up, D101 ramps 0..1000 and back, D102 is 0x1234, D103 0xFFFF, M0-M15 is
 * a running light; everything else starts at 0 and keeps what is written. */
int talven_sim_start(talven_sim **sim);
/* Its port name, "tcp:127.0.0.1:PORT", valid until talven_sim_stop. */
const char *talven_sim_port(const talven_sim *sim);
/* Closes its connections. NULL is ignored. */
void talven_sim_stop(talven_sim *sim);

#ifdef __cplusplus
}
#endif

#endif
