// Thin wrappers of the host services the driver uses. Each reads the
// stored HostServiceProc; with none stored it returns the documented
// value without calling anything.
#ifndef TALVEN_FRAMEWORK_HOST_SERVICE_CALLS_H
#define TALVEN_FRAMEWORK_HOST_SERVICE_CALLS_H

#include <stdint.h>

#include "host/host_services.h"

namespace talven {

enum { NO_TIMER = -1 };

void storeHostServiceProc(HostServiceProc proc);
HostServiceProc storedHostServiceProc();

int16_t svcCreateTimer(int16_t portNumber, TimerProc proc);  // -1 without a host
int32_t svcStartTimer(int16_t timerId, int32_t periodMs);    // 0 without a host
void svcStopTimer(int16_t timerId);                          // nothing without a host
int32_t svcDeleteTimer(int16_t timerId);                     // 0 without a host
uint32_t svcRequestBegin();                                  // 0 without a host
uint32_t svcRequestEnd(uint32_t hostCookie);                 // 0 without a host

}  // namespace talven

#endif
