// The host service callback handed over with REQ_INIT, and its codes.
#ifndef TALVEN_HOST_HOST_SERVICES_H
#define TALVEN_HOST_HOST_SERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Variadic: arguments after the code, each passed as
     SVC_CREATE_TIMER   int32_t port, TimerProc proc   -> low 16 bits: timer id, -1 failure
     SVC_START_TIMER    int32_t timerId, int32_t ms    -> ignored
     SVC_STOP_TIMER     int32_t timerId                -> ignored
     SVC_DELETE_TIMER   int32_t timerId                -> ignored
     SVC_REQUEST_BEGIN  (none)                         -> hostCookie
     SVC_REQUEST_END    int32_t 0, uint32_t hostCookie -> new hostCookie */
typedef int32_t (*HostServiceProc)(int32_t code, ...);
typedef void (*TimerProc)(int32_t portNumber);

enum {
    SVC_CREATE_TIMER = 0,
    SVC_START_TIMER = 1,
    SVC_STOP_TIMER = 2,
    SVC_DELETE_TIMER = 3,
    SVC_REQUEST_BEGIN = 4,
    SVC_REQUEST_END = 5
};

#pragma pack(push, 1)
/* Parameter block of REQ_INIT. */
typedef struct InitBlock {
    HostServiceProc serviceProc;
    int32_t hostValue;
} InitBlock;

/* Parameter block of REQ_CARD_SETUP; this driver uses none of it. */
typedef struct CardSetupBlock {
    int16_t value0;
    int16_t value1;
    int32_t value2;
    int32_t value3;
    int32_t value4;
} CardSetupBlock;
#pragma pack(pop)

#ifdef __cplusplus
}
#endif

#endif
