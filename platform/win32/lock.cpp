#include <windows.h>

#include "platform/platform.h"

namespace talven {

static_assert(sizeof(PlatformLock) == sizeof(CRITICAL_SECTION), "a record's lock room holds a critical section");
static_assert(sizeof(SRWLOCK) == TALVEN_SLOT_LOCK_BYTES && alignof(SRWLOCK) <= TALVEN_SLOT_LOCK_ALIGN,
              "the slot lock's storage holds a slim reader/writer lock");

namespace {
// Zero bytes are SRWLOCK_INIT, a free lock.
SRWLOCK *srwOf(SlotLock *lock) { return reinterpret_cast<SRWLOCK *>(lock->storage); }

// Statically initialised, so the table can be locked before any code of
// the library has run, and nothing has to be torn down at unload.
SRWLOCK tableLock = SRWLOCK_INIT;
}  // namespace

void lockEnter(SlotLock *lock) {
    if (TryAcquireSRWLockExclusive(srwOf(lock))) return;
    lock->waiting.fetch_add(1, std::memory_order_relaxed);
    AcquireSRWLockExclusive(srwOf(lock));
    lock->waiting.fetch_sub(1, std::memory_order_relaxed);
}

void lockLeave(SlotLock *lock) { ReleaseSRWLockExclusive(srwOf(lock)); }

int32_t lockUsers(SlotLock *lock) {
    const int32_t waiting = lock->waiting.load();
    if (!TryAcquireSRWLockExclusive(srwOf(lock))) return 1 + waiting;
    ReleaseSRWLockExclusive(srwOf(lock));
    return waiting;
}

void lockReset(SlotLock *lock) {
    *srwOf(lock) = SRWLOCK_INIT;
    lock->waiting.store(0);
}

void tableLockEnter() { AcquireSRWLockExclusive(&tableLock); }
void tableLockLeave() { ReleaseSRWLockExclusive(&tableLock); }

}  // namespace talven
