#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <new>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace talven {

namespace {
pthread_mutex_t tableMutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void tableLockEnter() { pthread_mutex_lock(&tableMutex); }
void tableLockLeave() { pthread_mutex_unlock(&tableMutex); }

// A port's lock: one word, 0 free, 1 held, 2 held with threads waiting.
// Taking and leaving a lock nobody else holds is one atomic instruction
// each. On Linux the waiting is the kernel's futex wait and wake; elsewhere
// a waiting thread yields the processor until the word is free.
namespace {

using LockWord = std::atomic<uint32_t>;

static_assert(sizeof(LockWord) == TALVEN_SLOT_LOCK_BYTES && alignof(LockWord) <= TALVEN_SLOT_LOCK_ALIGN,
              "the lock word fills the slot lock's storage");

enum : uint32_t { LOCK_FREE = 0, LOCK_HELD = 1, LOCK_CONTENDED = 2 };

LockWord *wordOf(SlotLock *lock) { return std::launder(reinterpret_cast<LockWord *>(lock->storage)); }

#if defined(__linux__)

long futex(LockWord *word, int operation, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), operation, value, nullptr, nullptr, 0);
}

// Once a thread has waited, the word says "contended" while it holds the
// lock, so that its leave wakes the next waiter.
void waitForLock(LockWord *word, uint32_t seen) {
    if (seen != LOCK_CONTENDED) seen = word->exchange(LOCK_CONTENDED, std::memory_order_acquire);
    while (seen != LOCK_FREE) {
        futex(word, FUTEX_WAIT_PRIVATE, LOCK_CONTENDED);
        seen = word->exchange(LOCK_CONTENDED, std::memory_order_acquire);
    }
}

void wakeWaiter(LockWord *word) { futex(word, FUTEX_WAKE_PRIVATE, 1); }

#else

void waitForLock(LockWord *word, uint32_t) {
    while (word->exchange(LOCK_CONTENDED, std::memory_order_acquire) != LOCK_FREE) sched_yield();
}

void wakeWaiter(LockWord *) {}

#endif

}  // namespace

[[gnu::noinline]] void lockEnter(SlotLock *lock) {
    LockWord *word = wordOf(lock);
    uint32_t seen = LOCK_FREE;
    if (word->compare_exchange_strong(seen, LOCK_HELD, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock->waiting.fetch_add(1, std::memory_order_relaxed);
    waitForLock(word, seen);
    lock->waiting.fetch_sub(1, std::memory_order_relaxed);
}

void lockLeave(SlotLock *lock) {
    LockWord *word = wordOf(lock);
    if (word->exchange(LOCK_FREE, std::memory_order_release) == LOCK_CONTENDED) wakeWaiter(word);
}

int32_t lockUsers(SlotLock *lock) { return (wordOf(lock)->load() != LOCK_FREE ? 1 : 0) + lock->waiting.load(); }

void lockReset(SlotLock *lock) {
    wordOf(lock)->store(LOCK_FREE);
    lock->waiting.store(0);
}

}  // namespace talven
