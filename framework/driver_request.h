// The request record the host hands to Driver, and the command codes: the
// host interface's own header, which the driver builds against.
#ifndef TALVEN_FRAMEWORK_DRIVER_REQUEST_H
#define TALVEN_FRAMEWORK_DRIVER_REQUEST_H

#include "talven/host_request.h"

#endif
