// How a host kit result becomes one of the C API's statuses.
#ifndef TALVEN_CAPI_STATUS_H
#define TALVEN_CAPI_STATUS_H

#include "hostkit/host.h"
#include "talven/talven.h"

namespace talven::capi {

int statusOf(const hostkit::Result &result);
// Fills `out` (if any) and returns the status.
int report(const hostkit::Result &result, talven_result *out);
int report(int status, talven_result *out);

}  // namespace talven::capi

#endif
