/*
 * Finishes a driver request: sets the host status from the error, ends the request with the host,
 * and runs the completion callback last.
 */
#include "framework/complete_request.h"

#include "framework/error_map.h"
#include "framework/host_service_calls.h"
#include "host/runtime_ops.h"

namespace talven {

namespace {

// Out of line: the send and receive paths inline what they call.
[[gnu::noinline, gnu::cold]] void setFailureStatus(DriverRequest *request) {
    uint16_t status = lookUpHostStatus(request->error);
    // Zero means the table has no host status for this error, so the general failure is used and
    // the optional report hook is told.
    if (status == 0) {
        request->hostStatus = HOST_STATUS_FAILED;
        if (hostRuntime.reportDriverError != nullptr) hostRuntime.reportDriverError(request);
    } else {
        request->hostStatus = status;
    }
}

}  // namespace

int CompleteRequest(DriverRequest *request) {
    request->hostStatus = HOST_STATUS_OK;
    request->auxStatus = 0;
    if (request->error != 0) setFailureStatus(request);
    request->hostCookie = svcRequestEnd(request->hostCookie);
    // Read before busy is cleared, because the host may reuse the request from then on.
    CompletionProc completion = request->completion;
    request->busy = 0;
    if (completion == nullptr) return 0;
    return completion(request);
}

int failRequest(DriverRequest *request, int32_t error) {
    request->error = error;
    return CompleteRequest(request);
}

}  // namespace talven
