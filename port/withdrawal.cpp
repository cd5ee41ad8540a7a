#include "port/withdrawal.h"

#include "framework/complete_request.h"
#include "framework/error_codes.h"
#include "host/runtime_ops.h"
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

void withdrawAll(RequestQueue *queue) {
    while (DriverRequest *request = hostRuntime.queueTakeFirst(queue)) withdraw(request);
}

// Returns whether it withdrew a request whose frame is on the wire.
bool withdrawUnit(PortRecord *record, RequestQueue *queue, int16_t unit) {
    bool frameWithdrawn = false;
    DriverRequest *request = hostRuntime.queueFirst(queue);
    while (request != nullptr) {
        DriverRequest *next = hostRuntime.queueNext(request);
        if (request->unit == unit) {
            if (queue == &record->pendingQueue) notePendingRemoval(record, request);
            hostRuntime.queueRemove(queue, request);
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
    if (hostRuntime.queueRemove(&record->pendingQueue, request) == 0) {
        if (hostRuntime.queueRemove(&record->activeQueue, request) != 0) {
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
    withdrawAll(&record->pendingQueue);
    notePendingEmptied(record);
    if (DriverRequest *active = hostRuntime.queueFirst(&record->activeQueue)) holdAfterWithdrawnFrame(record, active);
    withdrawAll(&record->activeQueue);
    return CompleteRequest(request);
}

int closeUnit(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    const int16_t unit = request->unit;
    if (checkUnit(record, unit) != ERR_NONE) return failRequest(request, ERR_BAD_UNIT);
    withdrawUnit(record, &record->pendingQueue, unit);
    if (withdrawUnit(record, &record->activeQueue, unit))
        record->sendHold = static_cast<uint8_t>(record->sendHold | SEND_HOLD_WITHDRAWN);
    record->unitArray[unit].inUse = 0;
    return CompleteRequest(request);
}

}  // namespace talven
