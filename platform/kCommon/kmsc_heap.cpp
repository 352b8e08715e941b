// The host heap: calloc/free with counters and fault injection for tests.
#include <malloc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kCommon/kCommon_control.h"

namespace {

std::atomic<int64_t> liveBlocks{0};
std::atomic<int64_t> allocationCount{0};
// Allocations still to go before one fails; 0 when disarmed.
std::atomic<int64_t> failCountdown{0};
std::atomic<size_t> allocationLimit{0};
std::atomic<size_t> largestAllocation{0};

// Keeps the largest size asked for; racing threads each leave the larger value.
void largestNote(size_t bytes) {
  size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (bytes > seen &&
         !largestAllocation.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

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

// glibc serves blocks of 128 KiB and more with a fresh mmap each (page faults,
// then munmap with a flush of every core's TLB) until its dynamic threshold
// happens to rise, and trims the heap top as soon as 128 KiB are free. The
// host heap keeps blocks up to 32 MiB in the heap instead, so that a block
// freed and asked for again (a tile buffer) is reused. Set once, before the
// first allocation.
[[maybe_unused]] const bool heapTuned = [] {
  constexpr int kMmapThreshold = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
  return true;
}();

constexpr size_t kStreamZeroBytes = 64 << 10;

// Zero-fills a large block with stores that bypass the cache: a reused block
// was last read by another thread, and ordinary stores would first fetch every
// line back from that thread's core.
void streamZero(void* block, size_t bytes) {
#if defined(__SSE2__)
  auto* at = static_cast<char*>(block);
  const size_t head = (16 - reinterpret_cast<uintptr_t>(at) % 16) % 16;
  std::memset(at, 0, head);
  at += head;
  bytes -= head;
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(at + i), zero);
    _mm_stream_si128(reinterpret_cast<__m128i*>(at + i + 16), zero);
    _mm_stream_si128(reinterpret_cast<__m128i*>(at + i + 32), zero);
    _mm_stream_si128(reinterpret_cast<__m128i*>(at + i + 48), zero);
  }
  _mm_sfence();
  std::memset(at + i, 0, bytes - i);
#else
  std::memset(block, 0, bytes);
#endif
}

}  // namespace

extern "C" {

KHOST_API void* kmsc_HeapCalloc(size_t count, size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  size_t bytes = 0;
  const bool overflowed = __builtin_mul_overflow(count, size, &bytes);
  // A request whose size wraps counts as the largest there is.
  largestNote(overflowed ? std::numeric_limits<size_t>::max() : bytes);
  if (armedFailureHits() || overflowed) return nullptr;
  size_t limit = allocationLimit.load(std::memory_order_acquire);
  if (limit != 0 && bytes > limit) return nullptr;
  // A zero-byte request still gets a block of its own, freed like any other.
  void* block = nullptr;
  if (bytes >= kStreamZeroBytes) {
    block = std::malloc(bytes);
    if (block != nullptr) streamZero(block, bytes);
  } else {
    block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  }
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

KHOST_API size_t kmsc_TestLargestAllocation(void) {
  return largestAllocation.load(std::memory_order_acquire);
}

KHOST_API void kmsc_TestResetLargestAllocation(void) {
  largestAllocation.store(0, std::memory_order_release);
}

}  // extern "C"
