// Routing a request by its command code.
#ifndef TALVEN_FRAMEWORK_DISPATCH_H
#define TALVEN_FRAMEWORK_DISPATCH_H

#include "framework/driver_request.h"

namespace talven {

// Driver's work once the library is known to be loaded.
int dispatchRequest(DriverRequest *request);

}  // namespace talven

#endif
