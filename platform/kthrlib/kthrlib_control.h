// Host-side controls of the kthrlib stand-in, for tests. The plug-in never calls these.
#pragma once

#include "kthrlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* While set, every kthr_ThreadCreate fails and returns 0. */
KHOST_API void kthr_TestFailThreadCreate(int fail);
/* Threads started since load, and threads whose function has returned. */
KHOST_API int64_t kthr_TestThreadsCreated(void);
KHOST_API int64_t kthr_TestThreadsFinished(void);

#ifdef __cplusplus
}
#endif
