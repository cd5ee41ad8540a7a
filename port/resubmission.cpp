/*
 * Finds a record by pointer identity, walking the port's two queues inside a port session, and
 * reports a refusal straight to the host rather than completing the request.
 */
#include "port/resubmission.h"

#include <string.h>

#include "framework/error_codes.h"
#include "host/runtime_ops.h"
#include "port/port_table.h"

namespace talven {

namespace {

bool onQueue(RequestQueue *queue, const DriverRequest *request) {
    for (DriverRequest *at = hostRuntime.queueFirst(queue); at != nullptr; at = hostRuntime.queueNext(at)) {
        if (at == request) return true;
    }
    return false;
}

}  // namespace

bool stillQueued(DriverRequest *request) {
    PortSession session(request->port);
    PortRecord *record = session.record();
    if (record == nullptr) return false;
    return onQueue(&record->pendingQueue, request) || onQueue(&record->activeQueue, request);
}

int refuseQueuedRecord(const DriverRequest *request) {
    DriverRequest report;
    // Fields not overwritten below, such as port and unit, still tell the host which request was
    // refused.
    memcpy(&report, request, sizeof report);
    report.error = ERR_ALREADY_QUEUED;
    report.hostStatus = HOST_STATUS_FAILED;
    report.auxStatus = 0;
    // The host may leave this hook unset; the caller still gets -1.
    if (hostRuntime.reportDriverError != nullptr) hostRuntime.reportDriverError(&report);
    return -1;
}

}  // namespace talven
