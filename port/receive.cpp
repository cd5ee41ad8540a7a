#include "port/receive.h"

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "framework/host_service_calls.h"
#include "host/runtime_ops.h"
#include "port/port_queues.h"
#include "port/port_table.h"
#include "port/trace.h"
#include "port/transmission.h"
#include "protocol/decoder.h"
#include "protocol/frame_cutters.h"
#include "protocol/framing.h"
#include "protocol/read_plan.h"

namespace talven {

namespace {

// The port's framing is that of its first unit.
bool asciiPort(const PortRecord *record) { return record->unitCount > 0 && record->unitArray[0].asciiFraming == 1; }

const Framing &portFraming(const PortRecord *record) { return asciiPort(record) ? asciiFraming : binaryFraming; }

void failWaitingRequest(PortRecord *record, int16_t status) {
    record->portStatus = status;
    record->rxCount = 0;
    svcStopTimer(record->responseTimer);
}

// The failures are out of line: the receive path inlines what it calls.
[[gnu::noinline, gnu::cold]] void handleOverflow(PortRecord *record) {
    failWaitingRequest(record, ERR_RX_OVERFLOW);
    routeResponse(record, nullptr, 0);
}

[[gnu::noinline, gnu::cold]] void handleReadFailure(PortRecord *record, int16_t result) {
    failWaitingRequest(record, result);
    // Drain what the port still holds; none of it can be trusted.
    uint8_t scratch[PORT_BUFFER_BYTES];
    for (;;) {
        int16_t count = PORT_BUFFER_BYTES;
        if (hostRuntime.portRead(record->hostPort.portHandle, scratch, &count) != 0 || count <= 0) break;
    }
    routeResponse(record, nullptr, 0);
}

bool hasDecoder(int8_t command) {
    return command == REQ_OPEN_UNIT || command == REQ_READ || command == REQ_PROBE_UNIT || command == REQ_WRITE;
}

// The plan a read's frame was built from, made again: the request's fields
// have not changed since it was sent. Out of line, as the failures.
[[gnu::noinline, gnu::cold]] ReadPlan planAgain(const DriverRequest *request, const UnitEntry &unit) {
    return planRead(request, framingOf(unit));
}

void decode(const PortRecord *record, DriverRequest *request, const UnitEntry &unit, const uint8_t *frame,
            int16_t frameLength) {
    if (request->command == REQ_WRITE) {
        decodeWrite(request, unit, frame, frameLength);
        return;
    }
    // One call of the decoder, which the receive path inlines.
    const ReadPlan *plan = planOfReadInFlight(record, request);
    ReadPlan planned;
    if (plan == nullptr) {
        planned = planAgain(request, unit);
        plan = &planned;
    }
    decodeRead(request, unit, *plan, frame, frameLength);
}

}  // namespace

int16_t frameReceived(const PortRecord *record) {
    if (asciiPort(record)) {
        if (record->rxCount < asciiFraming.answerHead) return 0;
        return cutAsciiFrame(record->rxBuffer, record->rxCount);
    }
    if (record->rxCount < binaryFraming.answerHead) return 0;
    return cutBinaryFrame(record->rxBuffer, record->rxCount);
}

void routeResponse(PortRecord *record, const uint8_t *frame, int16_t frameLength) {
    // One request is on the wire at a time: an answer is the oldest active one's.
    DriverRequest *request = takeFirstActive(record);
    if (request == nullptr) {
        // The answer (or the failure) of a withdrawn request: dropped, and
        // the line is free for the next frame.
        record->sendHold = static_cast<uint8_t>(record->sendHold & ~SEND_HOLD_WITHDRAWN);
        return;
    }
    if (frame == nullptr) {
        failRequest(request, record->portStatus);
        return;
    }
    if (frameLength < portFraming(record).answerHead) {
        // A terminator at index 1 to 3: too short to be any answer.
        request->error = ERR_BAD_RESPONSE;
        traceReceive("Received", record, request->command);
        CompleteRequest(request);
        return;
    }
    record->statistics.counters[STAT_TOTAL_RESPONSES] += 1;
    if (hasDecoder(request->command)) {
        // Queued requests were checked against the port's units.
        UnitEntry &unit = record->unitArray[request->unit];
        unit.unitStatus = 0;
        decode(record, request, unit, frame, frameLength);
    } else {
        // In practice a TCP/IP channel start still waiting for its connection.
        record->statistics.counters[STAT_UNEXPECTED_RESPONSES] += 1;
        request->error = ERR_NO_FRAME;
    }
    traceReceive("Received", record, request->command);
    CompleteRequest(request);
}

// Every call inside is inlined (the frame's route, the decoder, the
// completion), except what is marked out of line, and hot, as the send
// step.
[[gnu::flatten, gnu::hot]] void receivePortData(PortRecord *record) {
    // The caller's port session holds the lock.
    for (;;) {
        int16_t room = static_cast<int16_t>(PORT_BUFFER_BYTES - record->rxCount);
        if (room <= 0 || room > PORT_BUFFER_BYTES) {
            handleOverflow(record);
            break;
        }
        int16_t delivered = room;
        const int16_t result =
            hostRuntime.portRead(record->hostPort.portHandle, record->rxBuffer + record->rxCount, &delivered);
        if (result != 0) {
            handleReadFailure(record, result);
            break;
        }
        if (delivered <= 0) break;
        if (delivered > room) delivered = room;
        record->rxCount = static_cast<int16_t>(record->rxCount + delivered);
        if (record->portStatus == 0) {
            // Decoded where it was received: nothing writes the receive
            // buffer before the request is completed. The buffer is emptied
            // after each frame, and frameReceived hands the cutter nothing
            // shorter than an answer head.
            while (const int16_t frameLength = frameReceived(record)) {
                svcStopTimer(record->responseTimer);
                routeResponse(record, record->rxBuffer, frameLength);
                // Bytes after the frame go with it: nothing else is in flight.
                record->rxCount = 0;
            }
        }
        if (PORT_BUFFER_BYTES - record->rxCount <= 0) {
            handleOverflow(record);
            break;
        }
    }
    if (pendingCount(record) > 0) scheduleSend(record);
}

int handlePortEvent(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    receivePortData(record);
    request->busy = 0;
    return 0;
}

}  // namespace talven
