// Host-side controls of the kCommon stand-in, for tests and the command-line
// host. The plug-in never calls these.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host heap: blocks allocated and not yet freed. */
KHOST_API int64_t kmsc_TestLiveBlocks(void);
/* Host heap: allocations made since load (successful or not). */
KHOST_API int64_t kmsc_TestAllocationCount(void);
/* Makes the nth allocation from now fail (1 = the next one); 0 disarms. */
KHOST_API void kmsc_TestFailAllocation(int64_t nth);
/* Makes every allocation larger than bytes fail; 0 removes the limit. */
KHOST_API void kmsc_TestSetAllocationLimit(size_t bytes);
/* Host heap: the largest allocation asked for (successful or not) since load
   or the last kmsc_TestResetLargestAllocation. */
KHOST_API size_t kmsc_TestLargestAllocation(void);
/* Host heap: starts kmsc_TestLargestAllocation again from 0. */
KHOST_API void kmsc_TestResetLargestAllocation(void);

/* Files: after skip more reads (ReadSeq, ReadDirect or ReadDirect64) succeed, the next
   count reads come back short (half the bytes asked, at most count - 1). */
KHOST_API void kfio_TestShortReads(int64_t skip, int64_t count);
/* Files: the next open fails. */
KHOST_API void kfio_TestFailNextOpen(void);
/* Files: the next kfio_Open fails with errno set to error (kfio_TestFailNextOpen: EIO). */
KHOST_API void kfio_TestFailNextOpenWith(int error);
/* Files: the next write comes back short. */
KHOST_API void kfio_TestShortNextWrite(void);
/* Files: the next kfio_Tell or kfio_Tell64 fails with a report and returns -1. */
KHOST_API void kfio_TestFailNextTell(void);
/* Files: the next kfio_Mmap or kfio_Mmap64 fails with a report. */
KHOST_API void kfio_TestFailNextMmap(void);
/* Files: every kfio_ReadSeq and kfio_ReadDirect, and every kfio_Mmap (which
   stands for the first touch of the window it maps), sleeps micros
   microseconds first, as on slow storage; 0 reads at full speed, a negative
   value goes back to FIT_PLATFORM_READ_DELAY_US (read at first use).
   Returns the delay in effect before the call. */
KHOST_API int64_t kfio_TestSetReadDelayMicros(int64_t micros);
/* Files: call counters since load. */
KHOST_API int64_t kfio_TestReadDirectCount(void);
KHOST_API int64_t kfio_TestMmapCount(void);
KHOST_API int64_t kfio_TestMunmapCount(void);
/* Files: installs the process's guard of mapped files (once; later calls do
   nothing). A SIGBUS on a page that a live mapping of kfio_Mmap lost gets
   zero pages in its place and marks the mapping (kfio_MmapPagesLost), so the
   process goes on; any other SIGBUS goes to the handler installed before, or
   to the default action. 0, or -1 when the handler cannot be installed. */
KHOST_API int kfio_MmapGuardInstall(void);
/* Files: clears every armed fault; the read delay goes back to the environment's. */
KHOST_API void kfio_TestReset(void);

/* Error reports: while capturing, kerr_PrintErrorReport appends to a buffer
   instead of writing to stderr. */
KHOST_API void kerr_TestCaptureBegin(void);
/* Returns what was printed since kerr_TestCaptureBegin (a host-heap copy) and stops capturing. */
KHOST_API char* kerr_TestCaptureEnd(void);
/* Error reports: from now on what the calling thread prints goes to a buffer of
   that thread's own instead of stderr (or the process-wide capture). */
KHOST_API void kerr_ThreadCaptureBegin(void);
/* Returns what the calling thread printed since kerr_ThreadCaptureBegin (a
   host-heap copy) and stops its capture. */
KHOST_API char* kerr_ThreadCaptureEnd(void);
/* Error reports: reports made and not yet deleted (they live outside the host heap). */
KHOST_API int64_t kerr_TestLiveReports(void);
/* Error reports: while on (non-zero), kerr_CreateErrorReport makes no report and
   returns the previous one, as when the process is out of memory. */
KHOST_API void kerr_TestFailReports(int on);

/* Preferences: sets a boolean preference of category. */
KHOST_API void kpmg_SetBooleanPreference(const char* category, const char* name, int value);
/* Preferences: removes every preference. */
KHOST_API void kpmg_TestClearPreferences(void);

/* Generic data: the largest-sample operands of the last stack operation. */
KHOST_API int32_t kgda_TestLastScalarCount(void);
KHOST_API double kgda_TestLastScalar(int32_t index);
/* Generic data: number of stack operations run since load. */
KHOST_API int64_t kgda_TestOperationCount(void);

#ifdef __cplusplus
}
#endif
