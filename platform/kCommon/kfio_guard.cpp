// The guard of mapped files. A file that shrinks under a shared mapping takes
// its pages away, and the next touch of one raises SIGBUS, which kills the
// process. With the guard installed, a fault inside a live mapping of
// kfio_Mmap gets zero pages in place of the missing ones and marks the
// mapping; the reader asks kfio_MmapPagesLost after its copy and fails that
// read. Every other SIGBUS goes on to the handler that was there before.
// A handler installed after the guard (Python's faulthandler, a crash
// reporter) would take the guard's faults too, so every new mapping checks
// that the guard is still first and, if not, goes back in front of that
// handler, which then gets what the guard does not own.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "kCommon.h"
#include "kCommon/kCommon_control.h"
#include "kCommon/kfio_windows.h"

namespace kcommon {
namespace {

// One live mapping. Its sequence is odd while a thread fills or clears the
// slot, so that the handler takes begin and end as one pair or not at all.
struct Window {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uintptr_t> begin{0};  // 0: the slot is free
  std::atomic<uintptr_t> end{0};
  std::atomic<int> lost{0};  // 1 once the guard put zero pages into it
};

// A file keeps at most two views: room for two thousand files mapped at once.
constexpr size_t kWindows = 4096;
Window windows[kWindows];
// Slots from this one on have never been used; every scan stops there.
std::atomic<size_t> windowsUsed{0};
// Live mappings that lost pages: while there are none, no read needs a scan.
std::atomic<int64_t> lostWindows{0};

std::atomic<bool> guardInstalled{false};
std::atomic<uintptr_t> pageBytes{4096};
// What SIGBUS did before the guard, which gets what the guard does not own.
// Each record is written whole before it is published and never changes or
// goes after, so the handler may read the one it loaded at any time; a new
// one comes only when another handler took the guard's place.
using SignalAction = struct sigaction;
std::atomic<const SignalAction*> previousAction{nullptr};
// Serialises the checks of new mappings, which may run on several threads.
std::mutex guardLock;
// The thread that is handing a SIGBUS on, 0 for none. A handler that took
// the guard's place may hand the signal back to what it replaced, which is the
// guard (faulthandler restores it and raises; others call it): that SIGBUS
// gets the default action, not a loop.
std::atomic<long> forwardingThread{0};
// The last SIGBUS handed on whose handler returned: its thread, and the
// faulting address (0 for a sent one). A handler that returns without mending
// a fault (faulthandler once disabled) would meet the same fault for ever,
// and one that sends the signal again before it returns (faulthandler,
// where the signal is held back while the guard runs, as under a sanitizer)
// would be handed it again for ever: the same fault again, or a SIGBUS the
// process sent itself, on that thread gets the default action.
std::atomic<long> returnedThread{0};
std::atomic<uintptr_t> returnedAddress{0};

static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the handler needs lock-free atomics");

// The mapping in slot w as one consistent pair; false for a free slot or one
// that a thread is changing.
bool windowRead(const Window& w, uintptr_t* begin, uintptr_t* end) {
  const uint32_t before = w.sequence.load(std::memory_order_acquire);
  if (before & 1u) return false;
  *begin = w.begin.load(std::memory_order_relaxed);
  *end = w.end.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return w.sequence.load(std::memory_order_relaxed) == before && *begin != 0;
}

// The slot whose mapping holds address, or null. Safe in the handler.
Window* windowHolding(uintptr_t address, uintptr_t* end) {
  const size_t used = windowsUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    uintptr_t begin = 0;
    if (windowRead(windows[i], &begin, end) && address >= begin && address < *end)
      return &windows[i];
  }
  return nullptr;
}

// Takes slot w for a change when it holds the mapping that begins at
// expected (0: when it is free); returns the even sequence that closes the
// change, or 1 when the slot is busy or holds something else.
uint32_t windowClaim(Window& w, uintptr_t expected) {
  uint32_t sequence = w.sequence.load(std::memory_order_acquire);
  if ((sequence & 1u) || w.begin.load(std::memory_order_relaxed) != expected) return 1;
  // The claim succeeds only when no change came after the look: any change
  // moves the sequence on.
  if (!w.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acq_rel))
    return 1;
  return sequence + 2;
}

void usedAtLeast(size_t count) {
  size_t used = windowsUsed.load(std::memory_order_relaxed);
  while (used < count &&
         !windowsUsed.compare_exchange_weak(used, count, std::memory_order_release)) {
  }
}

// Maps zero pages over the mapping that holds the faulting address, from its
// page to the mapping's end, and marks the mapping. The instruction that
// faulted then runs again and reads zeros. Only async-signal-safe calls: the
// raw mmap system call, which touches neither the heap nor a lock.
bool faultAbsorb(uintptr_t address) {
  uintptr_t end = 0;
  Window* window = windowHolding(address, &end);
  if (!window) return false;
  const uintptr_t page = pageBytes.load(std::memory_order_relaxed);
  const uintptr_t from = address & ~(page - 1);
  const uintptr_t to = (end + page - 1) & ~(page - 1);
  const long mapped = syscall(SYS_mmap, from, to - from, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (mapped == -1) return false;
  int was = 0;
  if (window->lost.compare_exchange_strong(was, 1)) lostWindows.fetch_add(1);
  return true;
}

void onBus(int signal, siginfo_t* info, void* context);

// Takes the signal's default action: a fault recurs when its instruction
// runs again, a signal that was sent is sent again.
void defaultAction(int signal, bool sent) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (sent) raise(signal);
}

// Hands a SIGBUS that is not ours to what was there before the guard, or
// takes the default action when that is what was there.
void forward(int signal, siginfo_t* info, void* context) {
  const bool sent = info->si_code <= 0 || info->si_code == BUS_MCEERR_AO;
  const long self = syscall(SYS_gettid);
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  const bool returned = returnedThread.load(std::memory_order_relaxed) == self;
  const bool again =
      forwardingThread.load(std::memory_order_relaxed) == self ||
      (returned && (sent ? info->si_pid == getpid()
                         : returnedAddress.load(std::memory_order_relaxed) == address));
  const SignalAction* previous = previousAction.load(std::memory_order_acquire);
  if (!previous || again) {
    defaultAction(signal, sent);
    return;
  }
  const auto handler = previous->sa_handler;
  const bool isFunction = handler != SIG_DFL && handler != SIG_IGN;
  if (!isFunction) {
    if (handler == SIG_DFL || !sent) defaultAction(signal, sent);
    return;
  }
  forwardingThread.store(self, std::memory_order_relaxed);
  if (previous->sa_flags & SA_SIGINFO) {
    previous->sa_sigaction(signal, info, context);
  } else {
    handler(signal);
  }
  forwardingThread.store(0, std::memory_order_relaxed);
  returnedAddress.store(sent ? 0 : address, std::memory_order_relaxed);
  returnedThread.store(self, std::memory_order_relaxed);
}

bool isGuard(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == onBus;
}

// Puts the guard's handler in place; false when the system refuses.
bool guardHandlerSet() {
  struct sigaction action {};
  action.sa_sigaction = onBus;
  // SA_NODEFER: a SIGBUS that the handler the guard forwards to sends back
  // arrives at once, while the guard knows it is forwarding, not after.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, nullptr) == 0;
}

void onBus(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  const bool absorbed =
      info->si_code > 0 && faultAbsorb(reinterpret_cast<uintptr_t>(info->si_addr));
  errno = saved;
  if (!absorbed) forward(signal, info, context);
}

}  // namespace

bool windowRegister(void* address, size_t length) {
  const auto begin = reinterpret_cast<uintptr_t>(address);
  for (size_t i = 0; i < kWindows; ++i) {
    Window& w = windows[i];
    const uint32_t done = windowClaim(w, 0);
    if (done == 1) continue;
    w.begin.store(begin, std::memory_order_relaxed);
    w.end.store(begin + length, std::memory_order_relaxed);
    w.lost.store(0, std::memory_order_relaxed);
    usedAtLeast(i + 1);
    w.sequence.store(done, std::memory_order_release);
    return true;
  }
  return false;
}

void windowForget(const void* address) {
  const auto begin = reinterpret_cast<uintptr_t>(address);
  const size_t used = windowsUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    Window& w = windows[i];
    const uint32_t done = windowClaim(w, begin);
    if (done == 1) continue;
    if (w.lost.exchange(0, std::memory_order_relaxed) != 0) lostWindows.fetch_sub(1);
    w.end.store(0, std::memory_order_relaxed);
    w.begin.store(0, std::memory_order_relaxed);
    w.sequence.store(done, std::memory_order_release);
    return;
  }
}

void guardKeep() {
  if (!guardInstalled.load()) return;
  std::lock_guard<std::mutex> hold(guardLock);
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0 || isGuard(current)) return;
  // The handler that took the guard's place gets what the guard does not own.
  // The record it replaces stays: the handler may be reading it right now.
  previousAction.store(new SignalAction(current), std::memory_order_release);
  guardHandlerSet();
}

}  // namespace kcommon

extern "C" {

KHOST_API int kfio_MmapPagesLost(const void* address) {
  using namespace kcommon;
  if (lostWindows.load(std::memory_order_acquire) == 0) return 0;
  uintptr_t end = 0;
  const Window* window = windowHolding(reinterpret_cast<uintptr_t>(address), &end);
  return window && window->lost.load(std::memory_order_acquire) ? 1 : 0;
}

KHOST_API int kfio_MmapGuardInstall(void) {
  using namespace kcommon;
  std::lock_guard<std::mutex> hold(guardLock);
  if (guardInstalled.load()) return 0;
  pageBytes.store(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
  auto* previous = new SignalAction{};
  if (sigaction(SIGBUS, nullptr, previous) != 0) {
    delete previous;
    return -1;
  }
  previousAction.store(previous, std::memory_order_release);
  if (!guardHandlerSet()) return -1;
  guardInstalled.store(true);
  return 0;
}

}  // extern "C"
