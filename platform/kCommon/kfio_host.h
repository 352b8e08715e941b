// A host's own file operations for the kCommon stand-in. Every kfio_ call
// that opens a file or asks about a path goes through the operations in
// effect; the default ones are POSIX descriptors. A host that keeps its files
// elsewhere (in memory, in archives, behind a URL) installs its own table
// before it opens files through the plug-in. The plug-in never calls these.
#pragma once

#include <stdint.h>

#include "kCommon.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a path names. */
typedef struct KFileStatus {
  int exists;    /* non-zero when the name exists */
  int directory; /* non-zero when it is a folder */
  int64_t size;  /* bytes, for a file */
} KFileStatus;

/* A table of file operations. Offsets, counts and sizes are 64-bit. context
   is handed back to every call. A handle is the table's own; one handle is
   used by one thread at a time unless the table says otherwise. */
typedef struct KFileOps {
  void* context;
  /* Opens path in mode "rb" (read), "r+b" (read and write) or "w+b" (made
     empty, read and write); the handle, or null with errno set. */
  void* (*open)(void* context, const char* path, const char* mode);
  /* Closes handle; 0, or -1 with errno set. The handle is gone either way. */
  int (*close)(void* context, void* handle);
  /* Fills *status for path; 0, or -1 with errno set when it cannot tell
     (a missing name is 0 with exists 0). */
  int (*status)(void* context, const char* path, KFileStatus* status);
  /* The size of the open file in bytes, or -1 with errno set. */
  int64_t (*size)(void* context, void* handle);
  /* Reads up to count bytes at offset; the number read (fewer only at the
     end of the file), or -1 with errno set. */
  int64_t (*readAt)(void* context, void* handle, void* buffer, int64_t count, int64_t offset);
  /* Writes count bytes at offset; the number written, or -1 with errno set. */
  int64_t (*writeAt)(void* context, void* handle, const void* buffer, int64_t count,
                     int64_t offset);
  /* The native descriptor through which the file can be mapped, or -1 when
     it has none: kfio_Mmap then fails and the caller reads directly. */
  int (*descriptor)(void* context, void* handle);
} KFileOps;

/* The default operations: files of the local file system by POSIX descriptor. */
KHOST_API const KFileOps* kfio_PosixFileOps(void);
/* Makes ops the operations of every later kfio_Open and path query; null goes
   back to kfio_PosixFileOps. The table is copied; a file keeps the
   operations it was opened with until it is closed. */
KHOST_API void kfio_SetFileOps(const KFileOps* ops);

#ifdef __cplusplus
}
#endif
