// The driver's static description, handed to the host by address. The
// record is the host interface's (talven/host_blocks.h); this is the
// driver's one instance of it.
#ifndef TALVEN_FRAMEWORK_DRIVER_INFO_H
#define TALVEN_FRAMEWORK_DRIVER_INFO_H

#include "talven/host_blocks.h"

#ifdef __cplusplus
namespace talven {
// Never written by the driver; every use reads the field afresh, so tests
// may change a value and restore it.
extern DriverInfo driverInfo;
}  // namespace talven
#endif

#endif
