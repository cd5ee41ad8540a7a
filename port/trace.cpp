/*
 * Hands a port's frames to a callback that setTrace stores in the port record, and copies out the
 * port's counters. Both trace functions apply one filter, by command or by portStatus, before the
 * callback gets the raw buffer and a length word. The two request handlers enter a port session
 * themselves to reach that shared state.
 */
#include "port/trace.h"

#include <stddef.h>
#include <string.h>

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "port/port_table.h"

namespace talven {

namespace {

enum TraceMode : uint8_t { TRACE_ALL = 0, TRACE_NOT_READS = 1, TRACE_ON_ERROR = 2 };

bool passesFilter(const PortRecord *record, int16_t command) {
    if (record->traceCallback == nullptr) return false;
    switch (record->traceMode) {
    case TRACE_ALL: return true;
    case TRACE_NOT_READS: return command != REQ_READ;
    // The send path sets portStatus just before tracing, so a short write passes here and a full
    // one, status 0, does not.
    case TRACE_ON_ERROR: return record->portStatus != 0;
    default: return false;
    }
}

// Lengths never exceed 270, so the ASCII mark never collides with them.
int16_t lengthWord(const PortRecord *record, int16_t length) {
    // Unit entry 0 decides the mark for the port: 20 bytes under ASCII framing give 0x4014.
    const bool ascii = record->unitCount > 0 && record->unitArray[0].asciiFraming != 0;
    return static_cast<int16_t>(ascii ? (length | 0x4000) : length);
}

}  // namespace

void traceTransmitTo(const char *label, PortRecord *record, int16_t command) {
    if (!passesFilter(record, command)) return;
    record->traceCallback(label, record->txBuffer, lengthWord(record, record->txLength));
}

void traceReceiveTo(const char *label, PortRecord *record, int16_t command) {
    if (!passesFilter(record, command)) return;
    // Under the error mode the frame that went out precedes the failure.
    if (record->traceMode == TRACE_ON_ERROR) traceTransmitTo("ERROR: Transmit", record, command);
    record->traceCallback(label, record->rxBuffer, lengthWord(record, record->rxCount));
}

int setTrace(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    // The request's completion field carries the trace function.
    TraceProc trace;
    // The pointer's bytes are copied between two function pointer types, so their sizes must
    // match.
    static_assert(sizeof trace == sizeof request->completion, "one function pointer width");
    const CompletionProc carried = request->completion;
    memcpy(&trace, &carried, sizeof trace);
    record->traceCallback = trace;
    // The low byte of unit is the mode: 0x0102 selects 2; above 2 nothing passes the filter.
    record->traceMode = static_cast<uint8_t>(request->unit & 0xFF);
    // Released without CompleteRequest, as the completion field holds the trace function here.
    request->busy = 0;
    return 0;
}

int copyStatistics(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    memcpy(request->buffer, &record->statistics, sizeof record->statistics);
    // Cleared after the copy, so the caller receives the counts from before the reset.
    if (request->unit != 0) memset(&record->statistics, 0, offsetof(PortStatistics, names));  // names stay
    return CompleteRequest(request);
}

}  // namespace talven
