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

void withdrawAll(RequestQueue *queue) {
    while (DriverRequest *request = hostRuntime.queueTakeFirst(queue)) withdraw(request);
}

void withdrawUnit(RequestQueue *queue, int16_t unit) {
    DriverRequest *request = hostRuntime.queueFirst(queue);
    while (request != nullptr) {
        DriverRequest *next = hostRuntime.queueNext(request);
        if (request->unit == unit) {
            hostRuntime.queueRemove(queue, request);
            withdraw(request);
        }
        request = next;
    }
}

}  // namespace

int cancelRequest(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    if (hostRuntime.queueRemove(&record->pendingQueue, request) == 0 &&
        hostRuntime.queueRemove(&record->activeQueue, request) == 0) {
        request->error = ERR_NOT_QUEUED;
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
    withdrawAll(&record->activeQueue);
    return CompleteRequest(request);
}

int closeUnit(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return failRequest(request, ERR_PORT_NOT_OPEN);
    const int16_t unit = request->unit;
    if (checkUnit(record, unit) != ERR_NONE) return failRequest(request, ERR_BAD_UNIT);
    withdrawUnit(&record->pendingQueue, unit);
    withdrawUnit(&record->activeQueue, unit);
    record->unitArray[unit].inUse = 0;
    return CompleteRequest(request);
}

}  // namespace talven
