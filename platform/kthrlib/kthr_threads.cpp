// Detached threads, and mutexes and semaphores that are plain 32-bit words.
//
// A mutex word is 0 unlocked, 1 locked, 2 locked with possible waiters. A
// semaphore word holds its count in the low 31 bits and, in the top bit, a flag
// that a waiter may be asleep. Both work zero-filled without being created.
// Every release does exactly one successful atomic read-modify-write on the
// word and then at most the futex wake system call on its address, made only
// when the word said someone may sleep: once a waiter can proceed it may free
// the word, and a wake on a freed address does no harm.
// The word is accessed through std::atomic_ref with acquire/release ordering so
// that race detectors see the synchronisation the futex calls provide.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

#include "kthrlib/kthrlib_control.h"

namespace {

std::atomic<bool> failThreadCreate{false};
std::atomic<int64_t> threadsCreated{0};
std::atomic<int64_t> threadsFinished{0};

// Blocks while *word holds expected (or until a wake; callers re-check).
void futexWait(uint32_t* word, uint32_t expected) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes up to count waiters on word; never reads or writes the word itself.
void futexWake(uint32_t* word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The parts of a semaphore word.
constexpr uint32_t kSemaphoreSleepers = 0x80000000u;
constexpr uint32_t kSemaphoreCount = 0x7fffffffu;

// Busy-wait rounds of kthr_MutexLock before it sleeps.
constexpr int kLockSpins = 2000;

// Tells the processor that this is a spin-wait loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct ThreadStart {
  KThreadFunction function;
  void* argument;
};

void* threadMain(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.function(start.argument);
  threadsFinished.fetch_add(1, std::memory_order_acq_rel);
  return nullptr;
}

}  // namespace

extern "C" {

KHOST_API KThreadHandle kthr_ThreadCreate(KThreadFunction function, void* argument, int) {
  if (function == nullptr || failThreadCreate.load(std::memory_order_acquire)) return nullptr;
  auto* start = new (std::nothrow) ThreadStart{function, argument};
  if (start == nullptr) return nullptr;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return nullptr;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, threadMain, start);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete start;
    return nullptr;
  }
  threadsCreated.fetch_add(1, std::memory_order_acq_rel);
  // The thread is detached; the handle only tells the caller it started.
  return reinterpret_cast<KThreadHandle>(static_cast<uintptr_t>(thread) | 1u);
}

KHOST_API void kthr_MutexCreate(KMutex* mutex) {
  if (mutex != nullptr) std::atomic_ref<uint32_t>(*mutex).store(0, std::memory_order_release);
}

KHOST_API void kthr_MutexDestroy(KMutex*) {}

KHOST_API void kthr_MutexLock(KMutex* mutex) {
  std::atomic_ref<uint32_t> word(*mutex);
  uint32_t state = 0;
  if (word.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
    return;
  }
  // Contended. Holders keep the lock for a few microseconds (one tile's
  // decode or copy), less than a sleep and wake-up cost, so try for a while
  // (some tens of microseconds) before sleeping; without it read-ahead loses
  // two to three times more to hand-offs, and ten times longer gains nothing.
  for (int spin = 0; spin < kLockSpins; ++spin) {
    cpuRelax();
    state = word.load(std::memory_order_relaxed);
    if (state == 0 && word.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
      return;
    }
  }
  // Still held: mark the word as having waiters and sleep until it is free.
  if (state != 2) state = word.exchange(2, std::memory_order_acquire);
  while (state != 0) {
    futexWait(mutex, 2);
    state = word.exchange(2, std::memory_order_acquire);
  }
}

KHOST_API void kthr_MutexUnlock(KMutex* mutex) {
  uint32_t previous = std::atomic_ref<uint32_t>(*mutex).exchange(0, std::memory_order_release);
  if (previous == 2) futexWake(mutex, 1);
}

// The release that finds the sleeper flag clears it and wakes every sleeper;
// those that find no count set the flag again before they sleep. Clearing it
// with a single wake could strand a second sleeper.
KHOST_API void kthr_SemaphoreRelease(KSemaphore* semaphore) {
  std::atomic_ref<uint32_t> word(*semaphore);
  uint32_t state = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(state, (state & kSemaphoreCount) + 1,
                                     std::memory_order_release, std::memory_order_relaxed)) {
  }
  if ((state & kSemaphoreSleepers) != 0) futexWake(semaphore, INT_MAX);
}

KHOST_API void kthr_SemaphoreAcquire(KSemaphore* semaphore) {
  std::atomic_ref<uint32_t> word(*semaphore);
  uint32_t state = word.load(std::memory_order_relaxed);
  for (;;) {
    // A count is only ever added with the flag cleared, so here state is the count.
    if ((state & kSemaphoreCount) != 0) {
      if (word.compare_exchange_weak(state, state - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if (state == 0 &&
        !word.compare_exchange_weak(state, kSemaphoreSleepers, std::memory_order_relaxed,
                                    std::memory_order_relaxed)) {
      continue;
    }
    futexWait(semaphore, kSemaphoreSleepers);
    state = word.load(std::memory_order_relaxed);
  }
}

KHOST_API void kthr_TestFailThreadCreate(int fail) {
  failThreadCreate.store(fail != 0, std::memory_order_release);
}

KHOST_API int64_t kthr_TestThreadsCreated(void) {
  return threadsCreated.load(std::memory_order_acquire);
}

KHOST_API int64_t kthr_TestThreadsFinished(void) {
  return threadsFinished.load(std::memory_order_acquire);
}

}  // extern "C"
