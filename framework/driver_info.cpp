#include "framework/driver_info.h"

namespace talven {

DriverInfo driverInfo = {
    {2, 823, 0, 5, 0, 256, 2, 256},
    0,      // preserveWriteStatus
    0,      // requestTrailer
    0,      // sendDelay
    5000,   // responseTimeout
    0,      // pollReceive
    30000,  // hostParam
    "TALVEN Driver v1.00.06.000 ",
    "TALVEN",
};

}  // namespace talven
