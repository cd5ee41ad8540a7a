// Size of the platform's port lock, for records that embed it.
#ifndef TALVEN_PLATFORM_LOCK_STORAGE_H
#define TALVEN_PLATFORM_LOCK_STORAGE_H

#if defined(_WIN32)
/* CRITICAL_SECTION: 24 bytes with 4-byte pointers, 40 with 8-byte ones. */
#define TALVEN_LOCK_BYTES (sizeof(void *) == 4 ? 24 : 40)
#else
#include <pthread.h>
#define TALVEN_LOCK_BYTES (sizeof(pthread_mutex_t))
#endif

#endif
