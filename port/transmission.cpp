#include "port/transmission.h"

#include <string.h>

#include <atomic>

#include "framework/complete_request.h"
#include "framework/driver_info.h"
#include "framework/driver_state.h"
#include "framework/error_codes.h"
#include "framework/host_service_calls.h"
#include "host/runtime_ops.h"
#include "port/port_queues.h"
#include "port/port_table.h"
#include "port/trace.h"
#include "protocol/encoder.h"

namespace talven {

namespace {

// The slot's note of the first request queued while a response time-out
// (SEND_HOLD_TIMING_OUT) fails those that waited (framework/driver_state.h).
DriverRequest *&firstQueuedInTimeOut(const PortRecord *record) {
    return driverState.slots[record->portNumber].firstQueuedInTimeOut;
}

std::atomic<uint32_t> &framesSent(int32_t portNumber) { return driverState.slots[portNumber].framesSent; }

bool timingOut(const PortRecord *record) { return (record->sendHold & SEND_HOLD_TIMING_OUT) != 0; }

// A read's plan is kept in the slot for its answer.
int32_t encodeRead(DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor, PortSlot &slot) {
    slot.plannedRead = nullptr;
    const int32_t status = encodeRead(request, unit, cursor, slot.plan);
    if (status == ERR_NONE) slot.plannedRead = request;
    return status;
}

// Inline in the send step, so that a read goes straight to its encoder.
[[gnu::always_inline]] inline int32_t encodeFor(DriverRequest *request, const UnitEntry &unit, uint8_t *&cursor,
                                                PortSlot &slot) {
    // Reads first: most requests are reads.
    if (request->command == REQ_READ) return encodeRead(request, unit, cursor, slot);
    switch (request->command) {
    case REQ_OPEN_UNIT:
    case REQ_PROBE_UNIT: setUpProbe(request); return encodeRead(request, unit, cursor, slot);
    case REQ_WRITE: return encodeWrite(request, unit, cursor);
    default: return ERR_NO_FRAME;  // REQ_READ_ALT and REQ_WRITE_ALT have no frame
    }
}

}  // namespace

const ReadPlan *planOfReadInFlight(const PortRecord *record, const DriverRequest *request) {
    const PortSlot &slot = driverState.slots[record->portNumber];
    return slot.plannedRead == request ? &slot.plan : nullptr;
}

int32_t checkUnit(const PortRecord *record, int16_t unit) {
    if (unit < 0 || unit >= record->unitCount || record->unitArray[unit].inUse == 0) return ERR_BAD_UNIT;
    return ERR_NONE;
}

namespace {

bool sendHeldBack(const PortRecord *record) { return record->sendHold != 0 || portClosing(record->portNumber); }

// The send step, once it has a request: builds its frame, writes it and
// arms the response timer.
void sendRequestHeld(PortRecord *record, DriverRequest *request);

// The next pending request's frame built in txBuffer and the request in
// activeQueue (true), or nothing pending, or the request completed with
// why it cannot go out.
bool takeNextRequest(PortRecord *record, int16_t *command);
// takeNextRequest's work once the request is off the pending queue.
bool startRequest(PortRecord *record, DriverRequest *request, int16_t *command);

}  // namespace

// Every call inside is inlined (the encoder, the completion of a refusal),
// except what is marked out of line: a request's send step is one
// function, without the entries and exits of the steps it is made of.
// Hot: inlined into this large a function, the digit writers' divisions by
// constants were otherwise compiled as division instructions, for size.
[[gnu::flatten, gnu::hot]] int queueRequest(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    if (checkUnit(record, request->unit) != ERR_NONE) return failRequest(request, ERR_BAD_UNIT);
    const int16_t trailer = driverInfo.requestTrailer;
    memcpy(static_cast<uint8_t *>(request->buffer) + REQUEST_DATA_BYTES, &trailer, sizeof trailer);
    if (driverInfo.sendDelay <= 0 && pendingCount(record) == 0 && activeCount(record) == 0 && !sendHeldBack(record)) {
        // On an idle port the send step that runs at once would take this
        // request straight back off the empty pending queue; nothing can
        // look at the queue in between, so it is handed over directly.
        sendRequestHeld(record, request);
        return 0;
    }
    appendPending(record, request);
    notePendingAppended(record, request);
    scheduleSend(record);
    return 0;
}

void notePendingAppended(PortRecord *record, DriverRequest *request) {
    if (timingOut(record) && firstQueuedInTimeOut(record) == nullptr) firstQueuedInTimeOut(record) = request;
}

void notePendingRemoval(PortRecord *record, DriverRequest *request) {
    // Everything behind the first one queued was queued later too.
    if (timingOut(record) && firstQueuedInTimeOut(record) == request)
        firstQueuedInTimeOut(record) = hostRuntime.queueNext(request);
}

void notePendingEmptied(PortRecord *record) {
    if (timingOut(record)) firstQueuedInTimeOut(record) = nullptr;
}

namespace {

// Inline in both callers, as startRequest.
[[gnu::always_inline]] inline void transmit(PortRecord *record, int16_t command) {
    const int16_t written = hostRuntime.portWrite(record->hostPort.portHandle, record->txBuffer, record->txLength);
    record->portStatus = written == record->txLength ? 0 : ERR_SHORT_WRITE;
    framesSent(record->portNumber).fetch_add(1, std::memory_order_relaxed);
    traceTransmit("Transmit", record, command);
    svcStartTimer(record->responseTimer, driverInfo.responseTimeout);
}

void retryThroughTimer(PortRecord *record) {
    // Always through the timer, so a run of refused requests does not
    // recurse on this thread.
    if (pendingCount(record) > 0) svcStartTimer(record->sendTimer, driverInfo.sendDelay);
}

// The send step on a port whose lock this thread already holds.
void sendStepHeld(PortRecord *record) {
    // Nothing more goes out on a port whose close has been asked for.
    if (sendHeldBack(record)) return;
    // The answer, the time-out or the connection wait in flight comes first.
    if (activeCount(record) > 0) return;
    // Bytes that arrived while nothing was in flight answer nothing.
    record->rxCount = 0;
    int16_t command = 0;
    if (takeNextRequest(record, &command)) {
        transmit(record, command);
    } else {
        retryThroughTimer(record);
    }
}

void sendRequestHeld(PortRecord *record, DriverRequest *request) {
    record->rxCount = 0;
    int16_t command = 0;
    if (startRequest(record, request, &command)) {
        transmit(record, command);
    } else {
        retryThroughTimer(record);
    }
}

}  // namespace

void scheduleSend(PortRecord *record) {
    const int16_t delay = driverInfo.sendDelay;
    if (delay > 0) {
        svcStartTimer(record->sendTimer, delay);
    } else {
        // Both callers (queueing and the receive path) are inside a port
        // session that holds the lock and has checked the slot, which
        // cannot be cleared while the lock is held: entering the port a
        // second time would only cost another session.
        sendStepHeld(record);
    }
}

void sendStep(int32_t portNumber) {
    PortSession session(portNumber);
    if (PortRecord *record = session.record()) sendStepHeld(record);
}

namespace {

bool takeNextRequest(PortRecord *record, int16_t *command) {
    DriverRequest *request = takeFirstPending(record);
    if (request == nullptr) {
        record->statistics.counters[STAT_TOTAL_REQUESTS] += 1;
        record->txLength = 0;
        return false;
    }
    return startRequest(record, request, command);
}

// Inline in both callers: it is most of the send step, once per request.
[[gnu::always_inline]] inline bool startRequest(PortRecord *record, DriverRequest *request, int16_t *command) {
    record->statistics.counters[STAT_TOTAL_REQUESTS] += 1;
    record->txLength = 0;
    *command = request->command;

    if (request->command == REQ_OPEN_UNIT && hostRuntime.portCheck(record->hostPort.portHandle) != 0) {
        failRequest(request, ERR_PORT_CHECK);
        return false;
    }
    // The unit was checked when the request was queued; closing the unit
    // takes its requests out of the queues, so it is still bound here.
    const UnitEntry &unit = record->unitArray[request->unit];
    uint8_t *cursor = record->txBuffer;
    const int32_t status = encodeFor(request, unit, cursor, driverState.slots[record->portNumber]);
    if (status != ERR_NONE) {
        failRequest(request, status);
        return false;
    }
    record->txLength = static_cast<int16_t>(cursor - record->txBuffer);
    appendActive(record, request);
    return true;
}

}  // namespace

void onSendTimer(int32_t portNumber) { sendStep(portNumber); }

void onResponseTimeout(int32_t portNumber) {
    if (portNumber < 0 || portNumber >= MAX_PORTS) return;
    const uint32_t framesBefore = framesSent(portNumber).load(std::memory_order_relaxed);
    PortSession session(portNumber);
    PortRecord *record = session.record();
    if (record == nullptr) return;
    if (framesSent(portNumber).load(std::memory_order_relaxed) != framesBefore) return;  // a stale expiry
    DriverRequest *request = takeFirstActive(record);
    if (request == nullptr) {
        // The request in flight was withdrawn and its answer never came:
        // the line is quiet now, so what waits may go out.
        if ((record->sendHold & SEND_HOLD_WITHDRAWN) != 0) {
            record->sendHold = static_cast<uint8_t>(record->sendHold & ~SEND_HOLD_WITHDRAWN);
            if (pendingCount(record) > 0) scheduleSend(record);
        }
        return;
    }
    record->portStatus = ERR_TIMEOUT;
    request->error = ERR_TIMEOUT;
    record->statistics.counters[STAT_TIMEOUTS] += 1;
    traceReceive("Timeout", record, request->command);
    // Every request that waited when the time-out expired fails with the
    // one in flight, and only those, whatever the callbacks cancel or
    // withdraw meanwhile; those queued by the callbacks (a host may
    // resubmit from a failure) stay behind them and go out afterwards, so
    // the loop ends.
    DriverRequest *&firstQueued = firstQueuedInTimeOut(record);
    firstQueued = nullptr;
    record->sendHold = static_cast<uint8_t>(record->sendHold | SEND_HOLD_TIMING_OUT);
    CompleteRequest(request);
    for (;;) {
        DriverRequest *waiting = hostRuntime.queueFirst(&record->pendingQueue);
        if (waiting == nullptr || waiting == firstQueued) break;
        takeFirstPending(record);
        failRequest(waiting, ERR_TIMEOUT);
    }
    record->sendHold = static_cast<uint8_t>(record->sendHold & ~SEND_HOLD_TIMING_OUT);
    if (pendingCount(record) > 0) scheduleSend(record);
}

void onConnectionTimeout(int32_t portNumber) {
    PortSession session(portNumber);
    PortRecord *record = session.record();
    if (record == nullptr) return;
    // Only the channel start waits for the connection; an expiry that lost
    // the race against the connection event finds a read in flight instead.
    DriverRequest *request = hostRuntime.queueFirst(&record->activeQueue);
    if (request == nullptr || request->command != REQ_INIT_CHANNEL) return;
    removeActive(record, request);
    request->error = ERR_TIMEOUT;
    record->txLength = 0;
    CompleteRequest(request);
}

void onPortConnected(int32_t portNumber) {
    PortSession session(portNumber);
    PortRecord *record = session.record();
    if (record == nullptr) return;
    // Normally the channel start waiting for this connection; it carries
    // the channel initialisation's result.
    if (DriverRequest *request = takeFirstActive(record)) CompleteRequest(request);
    svcStopTimer(record->connectionTimer);
}

}  // namespace talven
