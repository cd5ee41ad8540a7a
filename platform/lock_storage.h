// Sizes of the platform's locks: the room one takes in a port record, and
// the port's slot lock.
#ifndef TALVEN_PLATFORM_LOCK_STORAGE_H
#define TALVEN_PLATFORM_LOCK_STORAGE_H

#if defined(_WIN32)
/* CRITICAL_SECTION: 24 bytes with 4-byte pointers, 40 with 8-byte ones. */
#define TALVEN_LOCK_BYTES (sizeof(void *) == 4 ? 24 : 40)
/* The slot lock: an SRWLOCK, one pointer. */
#define TALVEN_SLOT_LOCK_BYTES (sizeof(void *))
#define TALVEN_SLOT_LOCK_ALIGN (sizeof(void *))
#else
#include <pthread.h>
#define TALVEN_LOCK_BYTES (sizeof(pthread_mutex_t))
/* The slot lock: one 32-bit word. */
#define TALVEN_SLOT_LOCK_BYTES 4
#define TALVEN_SLOT_LOCK_ALIGN 4
#endif

#endif
