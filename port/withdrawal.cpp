#include "port/withdrawal.h"

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "host/runtime_ops.h"
#include "port/port_queues.h"
#include "port/port_table.h"
#include "port/transmission.h"

namespace talven {

namespace {

// Unlinked first: once `busy` is 0 the record is the host's to reuse.
void withdraw(DriverRequest *request) {
    request->hostStatus = HOST_STATUS_WITHDRAWN;
    request->busy = 0;
}

bool hasFrameOnTheWire(const DriverRequest *request) {
    return request->command == REQ_READ || request->command == REQ_WRITE || request->command == REQ_OPEN_UNIT ||
           request->command == REQ_PROBE_UNIT;
}

// Withdrawing the request in flight leaves its answer on its way; the port
// holds the next frame back until that answer is dropped or times out.
void holdAfterWithdrawnFrame(PortRecord *record, const DriverRequest *active) {
    if (hasFrameOnTheWire(active)) record->sendHold = static_cast<uint8_t>(record->sendHold | SEND_HOLD_WITHDRAWN);
}

void withdrawAllPending(PortRecord *record) {
    while (DriverRequest *request = takeFirstPending(record)) withdraw(request);
}

void withdrawAllActive(PortRecord *record) {
    while (DriverRequest *request = takeFirstActive(record)) withdraw(request);
}

enum WhichQueue : uint8_t { PENDING_QUEUE, ACTIVE_QUEUE };

// Returns whether it withdrew a request whose frame is on the wire.
bool withdrawUnit(PortRecord *record, WhichQueue which, int16_t unit) {
    bool frameWithdrawn = false;
    DriverRequest *request =
        hostRuntime.queueFirst(which == PENDING_QUEUE ? &record->pendingQueue : &record->activeQueue);
    while (request != nullptr) {
        DriverRequest *next = hostRuntime.queueNext(request);
        if (request->unit == unit) {
            if (which == PENDING_QUEUE) {
                notePendingRemoval(record, request);
                removePending(record, request);
            } else {
                removeActive(record, request);
            }
            frameWithdrawn = frameWithdrawn || hasFrameOnTheWire(request);
            withdraw(request);
        }
        request = next;
    }
    return frameWithdrawn;
}

}  // namespace

int cancelRequest(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    notePendingRemoval(record, request);
    if (!removePending(record, request)) {
        if (removeActive(record, request)) {
            // The record reads REQ_CANCEL now; a channel start waiting for
            // its connection left no frame (txLength 0), anything else did.
            if (record->txLength > 0) record->sendHold = static_cast<uint8_t>(record->sendHold | SEND_HOLD_WITHDRAWN);
        } else {
            request->error = ERR_NOT_QUEUED;
        }
    }
    // Not completed: no status mapped, no callback. A response timer still
    // running finds the active queue empty when it fires.
    request->busy = 0;
    return 0;
}

int flushPort(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    withdrawAllPending(record);
    notePendingEmptied(record);
    if (DriverRequest *active = hostRuntime.queueFirst(&record->activeQueue)) holdAfterWithdrawnFrame(record, active);
    withdrawAllActive(record);
    return CompleteRequest(request);
}

int closeUnit(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    const int16_t unit = request->unit;
    if (checkUnit(record, unit) != ERR_NONE) return failRequest(request, ERR_BAD_UNIT);
    withdrawUnit(record, PENDING_QUEUE, unit);
    if (withdrawUnit(record, ACTIVE_QUEUE, unit))
        record->sendHold = static_cast<uint8_t>(record->sendHold | SEND_HOLD_WITHDRAWN);
    record->unitArray[unit].inUse = 0;
    return CompleteRequest(request);
}

}  // namespace talven
