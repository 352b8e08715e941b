// Scoped ownership of the host's mutex words, and the one lock order of a file.
#pragma once

#include "kthrlib.h"

namespace fit {

// The lock order, outermost first. A thread holding one lock takes only locks
// further down:
//   1. list lock      (FitReadAhead::listLock, per file)
//   2. request lock   (FitReadRequest::lock, per request)
//   3. decode lock    (FitFile::decodeLock, per file)
//   4. heap lock      (inside sharedAlloc and sharedDup only)
// The decode lock is held around every tile decode, with the read-ahead switch
// on or off, so it alone guards a file's scratch buffers, kept tile and mapped
// views: mapping, unmapping and dropping a view after lost pages all happen
// inside a decode. Host threads may read one file at once either way.

// Holds a host mutex for its scope; unlock() releases it early.
class MutexGuard {
 public:
  explicit MutexGuard(KMutex* mutex) : mutex_(mutex) { kthr_MutexLock(mutex_); }
  ~MutexGuard() { unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  void unlock() {
    if (mutex_) kthr_MutexUnlock(mutex_);
    mutex_ = nullptr;
  }

 private:
  KMutex* mutex_;
};

}  // namespace fit
