// The operating-system layer the driver stands on: a lock, a
// modal message box, yielding the processor, and finding the host runtime.
// platform/posix/ and platform/win32/ implement it; nothing else in the
// driver includes an operating-system header.
#ifndef TALVEN_PLATFORM_PLATFORM_H
#define TALVEN_PLATFORM_PLATFORM_H

#include "host/host_runtime.h"
#include "platform/lock_storage.h"

namespace talven {

// Storage of a port's lock inside a host record. Alignment 1 so that it
// can sit in packed records; the record places it at an aligned offset.
// No thread takes it twice (the port session sees to that), so it need not
// be recursive; where the platform's lock is anyway, that costs nothing.
struct PlatformLock {
    unsigned char storage[TALVEN_LOCK_BYTES];
};

void lockInit(PlatformLock *lock);
void lockDestroy(PlatformLock *lock);
void lockEnter(PlatformLock *lock);
void lockLeave(PlatformLock *lock);

// Holds a lock for a scope.
class LockHold {
public:
    explicit LockHold(PlatformLock *lock) : lock_(lock) { lockEnter(lock_); }
    ~LockHold() { lockLeave(lock_); }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    PlatformLock *lock_;
};

// A process-wide plain (non-recursive) lock, for the port table.
void tableLockEnter();
void tableLockLeave();

// Shows a modal message box with one OK button and no owner window and
// returns when it is dismissed. A null caption means the system's default.
void showMessageBox(const char *text, const char *caption);

// Test seam: while a hook is set, message boxes go to it instead.
typedef void (*MessageBoxHook)(const char *text, const char *caption);
void setMessageBoxHook(MessageBoxHook hook);

void yieldProcessor();

// How the driver finds the host runtime's operations on this platform.
HostRuntimeProcAddressFn platformRuntimeLookup();

}  // namespace talven

#endif
