#include <windows.h>

#include "platform/platform.h"

namespace talven {

static_assert(sizeof(PlatformLock) == sizeof(CRITICAL_SECTION), "lock storage holds a critical section");

namespace {
// Records are malloc-aligned and place the lock first, so the storage is
// aligned for the critical section's interlocked fields.
CRITICAL_SECTION *sectionOf(PlatformLock *lock) { return reinterpret_cast<CRITICAL_SECTION *>(lock->storage); }

// Statically initialised, so the table can be locked before any code of
// the library has run, and nothing has to be torn down at unload.
SRWLOCK tableLock = SRWLOCK_INIT;
}  // namespace

// A critical section may be entered again by the thread that holds it;
// the port session never does, so nothing relies on it.
void lockInit(PlatformLock *lock) { InitializeCriticalSection(sectionOf(lock)); }
void lockDestroy(PlatformLock *lock) { DeleteCriticalSection(sectionOf(lock)); }
void lockEnter(PlatformLock *lock) { EnterCriticalSection(sectionOf(lock)); }
void lockLeave(PlatformLock *lock) { LeaveCriticalSection(sectionOf(lock)); }

void tableLockEnter() { AcquireSRWLockExclusive(&tableLock); }
void tableLockLeave() { ReleaseSRWLockExclusive(&tableLock); }

}  // namespace talven
