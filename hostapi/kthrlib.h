// kthrlib: the host's threading services as the plug-in calls them.
#pragma once

#include "kCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A mutex or semaphore is a 32-bit word owned by the caller. A zero-filled
   word that was never created is an unlocked mutex or a semaphore holding 0. */
typedef uint32_t KMutex;
typedef uint32_t KSemaphore;

typedef struct KThread* KThreadHandle;
typedef int (*KThreadFunction)(void* argument);

/* Starts a detached thread running function (argument); 0 on failure. */
KHOST_API KThreadHandle kthr_ThreadCreate(KThreadFunction function, void* argument, int flags);
/* Makes the word an unlocked mutex. */
KHOST_API void kthr_MutexCreate(KMutex* mutex);
/* Ends a mutex made by kthr_MutexCreate. */
KHOST_API void kthr_MutexDestroy(KMutex* mutex);
/* Blocks until the caller holds the mutex. */
KHOST_API void kthr_MutexLock(KMutex* mutex);
/* Releases the mutex; never touches the word after a waiter may have freed it. */
KHOST_API void kthr_MutexUnlock(KMutex* mutex);
/* Adds one count; never touches the word after a woken waiter may have freed it. */
KHOST_API void kthr_SemaphoreRelease(KSemaphore* semaphore);
/* Waits until it can take one count, then takes it. */
KHOST_API void kthr_SemaphoreAcquire(KSemaphore* semaphore);

#ifdef __cplusplus
}
#endif
