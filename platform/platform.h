// The operating-system layer the driver stands on: a lock, a
// modal message box, and finding the host runtime.
// platform/posix/ and platform/win32/ implement it; nothing else in the
// driver includes an operating-system header.
#ifndef TALVEN_PLATFORM_PLATFORM_H
#define TALVEN_PLATFORM_PLATFORM_H

#include <stdint.h>

#include <atomic>

#include "host/host_runtime.h"
#include "platform/lock_storage.h"

namespace talven {

// The room a platform lock takes in a host's port record. Alignment 1 so
// that it can sit in packed records. The record keeps it so that its
// layout (and the size DriverInfo announces) stays as hosts know it; the
// port's lock itself is a SlotLock in the driver's own memory.
struct PlatformLock {
    unsigned char storage[TALVEN_LOCK_BYTES];
};

// A port's lock, in the port's slot of the driver's state. Zero bytes are a
// free lock, so it needs no initialisation and no tear-down: a thread may
// take it whatever the port's state, before an open and after a close, and
// the host may free a record as soon as its close has completed. Not
// recursive: no thread takes it twice (the port session sees to that).
struct SlotLock {
    alignas(TALVEN_SLOT_LOCK_ALIGN) unsigned char storage[TALVEN_SLOT_LOCK_BYTES];
    // Threads that found it held and wait for it; counted on the waiting
    // path only, for tests that wait until another thread waits.
    std::atomic<int32_t> waiting;
};

// Out of line, so that a profile counts the acquisitions as it counts a
// mutex's.
void lockEnter(SlotLock *lock);
void lockLeave(SlotLock *lock);
// The thread holding it (0 or 1) plus those waiting for it.
int32_t lockUsers(SlotLock *lock);
// Free again; only while no thread can touch it.
void lockReset(SlotLock *lock);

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
