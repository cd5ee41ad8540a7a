// The driver's static description, handed to the host by address.
#ifndef TALVEN_FRAMEWORK_DRIVER_INFO_H
#define TALVEN_FRAMEWORK_DRIVER_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct DriverInfo {
    uint16_t hostWords[8];        /*   0: read only by the host */
    uint16_t preserveWriteStatus; /*  16: 1 keeps a REQ_WRITE's incoming status fields */
    int16_t requestTrailer;       /*  18: stored into bytes 256-257 of queued buffers */
    int16_t sendDelay;            /*  20: ms before each send; 0 or less sends at once */
    int16_t responseTimeout;      /*  22: ms to wait for an answer */
    int32_t pollReceive;          /*  24: non-zero: no data event, the host polls */
    int32_t hostParam;            /*  28: read only by the host */
    char description[64];         /*  32 */
    char name[32];                /*  96: also the parameter section */
} DriverInfo;
#pragma pack(pop)

#ifdef __cplusplus
}

namespace talven {
// Never written by the driver; every use reads the field afresh, so tests
// may change a value and restore it.
extern DriverInfo driverInfo;
}  // namespace talven
#endif

#endif
