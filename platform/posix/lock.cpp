#include <pthread.h>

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

#if defined(__linux__)

// A port's lock on Linux: one word, 0 free, 1 held, 2 held with threads
// waiting, and the kernel's futex wait and wake for the waiting. Taking and
// leaving a lock nobody else holds is one atomic instruction each; the
// pthread mutex spends some fifty instructions on the pair, twice per
// request. Taking it stays a call of its own (a few instructions), so that
// a profile counts the acquisitions as it counts a mutex's. The storage
// keeps the mutex's size, so the record's layout does not depend on which
// lock fills it.
namespace {

using LockWord = std::atomic<uint32_t>;

static_assert(sizeof(LockWord) <= sizeof(PlatformLock), "the lock word fits the storage");

enum : uint32_t { LOCK_FREE = 0, LOCK_HELD = 1, LOCK_CONTENDED = 2 };

// Records are malloc-aligned and place the lock first, so the storage is
// aligned for the word.
LockWord *wordOf(PlatformLock *lock) { return std::launder(reinterpret_cast<LockWord *>(lock->storage)); }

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

}  // namespace

void lockInit(PlatformLock *lock) { new (lock->storage) LockWord(LOCK_FREE); }

void lockDestroy(PlatformLock *lock) { wordOf(lock)->~LockWord(); }

[[gnu::noinline]] void lockEnter(PlatformLock *lock) {
    LockWord *word = wordOf(lock);
    uint32_t seen = LOCK_FREE;
    if (word->compare_exchange_strong(seen, LOCK_HELD, std::memory_order_acquire, std::memory_order_relaxed)) return;
    waitForLock(word, seen);
}

void lockLeave(PlatformLock *lock) {
    LockWord *word = wordOf(lock);
    if (word->exchange(LOCK_FREE, std::memory_order_release) == LOCK_CONTENDED) futex(word, FUTEX_WAKE_PRIVATE, 1);
}

#else

static_assert(sizeof(PlatformLock) == sizeof(pthread_mutex_t), "lock storage holds a pthread mutex");

namespace {
// Records are malloc-aligned and place the lock first, so the storage is
// aligned for the mutex.
pthread_mutex_t *mutexOf(PlatformLock *lock) { return reinterpret_cast<pthread_mutex_t *>(lock->storage); }
}  // namespace

// The default (normal) mutex: the cheapest to take, and nothing takes it
// twice on one thread.
void lockInit(PlatformLock *lock) { pthread_mutex_init(mutexOf(lock), nullptr); }
void lockDestroy(PlatformLock *lock) { pthread_mutex_destroy(mutexOf(lock)); }
void lockEnter(PlatformLock *lock) { pthread_mutex_lock(mutexOf(lock)); }
void lockLeave(PlatformLock *lock) { pthread_mutex_unlock(mutexOf(lock)); }

#endif

}  // namespace talven
