/*
 * Forwards timer and request begin/end calls to the one procedure the host registered, picking the
 * service by its first argument. The pointer is shared through driverState and may be replaced
 * while other threads call. Each wrapper therefore loads it once into a local, so the null test
 * and the call use the same value.
 */
#include "framework/host_service_calls.h"

#include "framework/driver_state.h"

namespace talven {

namespace {
// The acquire load pairs with the release store below: a thread that sees the pointer also sees
// what was written before it was stored.
HostServiceProc current() { return driverState.hostServiceProc.load(std::memory_order_acquire); }
}  // namespace

void storeHostServiceProc(HostServiceProc proc) { driverState.hostServiceProc.store(proc, std::memory_order_release); }

HostServiceProc storedHostServiceProc() { return current(); }

int16_t svcCreateTimer(int16_t portNumber, TimerProc proc) {
    HostServiceProc service = current();
    if (service == nullptr) return NO_TIMER;
    // A host result of -1 survives the narrowing and equals NO_TIMER.
    return static_cast<int16_t>(service(SVC_CREATE_TIMER, static_cast<int32_t>(portNumber), proc));
}

int32_t svcStartTimer(int16_t timerId, int32_t periodMs) {
    HostServiceProc service = current();
    if (service == nullptr) return 0;
    return service(SVC_START_TIMER, static_cast<int32_t>(timerId), periodMs);
}

void svcStopTimer(int16_t timerId) {
    HostServiceProc service = current();
    if (service != nullptr) service(SVC_STOP_TIMER, static_cast<int32_t>(timerId));
}

int32_t svcDeleteTimer(int16_t timerId) {
    HostServiceProc service = current();
    if (service == nullptr) return 0;
    return service(SVC_DELETE_TIMER, static_cast<int32_t>(timerId));
}

uint32_t svcRequestBegin() {
    HostServiceProc service = current();
    if (service == nullptr) return 0;
    return static_cast<uint32_t>(service(SVC_REQUEST_BEGIN));
}

uint32_t svcRequestEnd(uint32_t hostCookie) {
    HostServiceProc service = current();
    if (service == nullptr) return 0;
    // The zero fills the second position, so the cookie travels as the third argument.
    return static_cast<uint32_t>(service(SVC_REQUEST_END, static_cast<int32_t>(0), hostCookie));
}

}  // namespace talven
