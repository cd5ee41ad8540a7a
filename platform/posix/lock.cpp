#include <pthread.h>

#include "platform/platform.h"

namespace talven {

static_assert(sizeof(PlatformLock) == sizeof(pthread_mutex_t), "lock storage holds a pthread mutex");

namespace {
// Records are malloc-aligned and place the lock first, so the storage is
// aligned for the mutex.
pthread_mutex_t *mutexOf(PlatformLock *lock) { return reinterpret_cast<pthread_mutex_t *>(lock->storage); }

pthread_mutex_t tableMutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

// The default (normal) mutex: the cheapest to take, and nothing takes it
// twice on one thread.
void lockInit(PlatformLock *lock) { pthread_mutex_init(mutexOf(lock), nullptr); }

void lockDestroy(PlatformLock *lock) { pthread_mutex_destroy(mutexOf(lock)); }
void lockEnter(PlatformLock *lock) { pthread_mutex_lock(mutexOf(lock)); }
void lockLeave(PlatformLock *lock) { pthread_mutex_unlock(mutexOf(lock)); }

void tableLockEnter() { pthread_mutex_lock(&tableMutex); }
void tableLockLeave() { pthread_mutex_unlock(&tableMutex); }

}  // namespace talven
