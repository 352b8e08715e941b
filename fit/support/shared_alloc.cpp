#include "support/shared_alloc.h"

#include <cstring>

#include "kCommon.h"
#include "support/locks.h"

namespace fit {
namespace {
// The process-wide heap lock: a zero-filled word, used without a create call.
KMutex gHeapLock = 0;
}  // namespace

void* sharedAlloc(size_t size) {
  MutexGuard hold(&gHeapLock);
  return kmsc_HeapCalloc(size, 1);
}

void* sharedDup(const void* source, size_t size) {
  void* block = sharedAlloc(size);
  if (block && size) std::memcpy(block, source, size);
  return block;
}

void sharedFree(void* block) { kmsc_HeapFree(block); }

}  // namespace fit
