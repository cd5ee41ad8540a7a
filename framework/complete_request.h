// The one routine that finishes a request.
#ifndef TALVEN_FRAMEWORK_COMPLETE_REQUEST_H
#define TALVEN_FRAMEWORK_COMPLETE_REQUEST_H

#include "framework/driver_request.h"

namespace talven {

// Maps `error` to the host status, hands the cookie back, clears `busy`
// and calls the completion callback. The request belongs to the host
// again once this returns: callers must not touch it afterwards.
int CompleteRequest(DriverRequest *request);

// Completes the request with `error` set first.
int failRequest(DriverRequest *request, int32_t error);

}  // namespace talven

#endif
