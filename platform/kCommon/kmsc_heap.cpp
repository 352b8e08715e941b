// The host heap: calloc/free with counters and fault injection for tests.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kCommon/kCommon_control.h"

namespace {

std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> allocationCount{0};
// Allocations still to go before one fails; 0 when disarmed.
std::atomic<int64_t> failCountdown{0};
std::atomic<size_t> allocationLimit{0};

// True when this allocation is the one armed to fail; disarms itself then.
bool armedFailureHits() {
  int64_t left = failCountdown.load(std::memory_order_acquire);
  while (left > 0) {
    if (failCountdown.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
      return left == 1;
    }
  }
  return false;
}

}  // namespace

extern "C" {

KHOST_API void* kmsc_HeapCalloc(size_t count, size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (armedFailureHits()) return nullptr;
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
  size_t limit = allocationLimit.load(std::memory_order_acquire);
  if (limit != 0 && bytes > limit) return nullptr;
  // A zero-byte request still gets a block of its own, freed like any other.
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block != nullptr) liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

KHOST_API void kmsc_HeapFree(void* block) {
  if (block == nullptr) return;
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

KHOST_API void* kmsc_MemDup(const void* address, size_t size) {
  if (address == nullptr) return nullptr;
  void* copy = kmsc_HeapCalloc(size, 1);
  if (copy != nullptr && size != 0) std::memcpy(copy, address, size);
  return copy;
}

KHOST_API int64_t kmsc_TestLiveBlocks(void) { return liveBlocks.load(std::memory_order_acquire); }

KHOST_API int64_t kmsc_TestAllocationCount(void) {
  return allocationCount.load(std::memory_order_acquire);
}

KHOST_API void kmsc_TestFailAllocation(int64_t nth) {
  failCountdown.store(nth > 0 ? nth : 0, std::memory_order_release);
}

KHOST_API void kmsc_TestSetAllocationLimit(size_t bytes) {
  allocationLimit.store(bytes, std::memory_order_release);
}

}  // extern "C"
