// Files through the file operations in effect (POSIX descriptors unless the
// host installed its own), with positioned I/O, shared mappings of files that
// have a native descriptor, fault controls for tests and a read delay that
// stands for slow storage.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kCommon/kCommon_control.h"
#include "kCommon/kfio_host.h"
#include "kCommon/kfio_windows.h"

struct KFile {
  KFileOps ops;      // the operations it was opened with
  void* handle;      // theirs
  int64_t position;  // the sequential position; positioned I/O leaves it alone
};

namespace {

constexpr int64_t kLargestSize = INT32_MAX;    // sizes of the 32-bit calls are signed 32-bit
constexpr int64_t kLargestSize64 = INT64_MAX;  // and of the 64-bit calls, what off_t holds

std::mutex faultLock;
int64_t shortReadSkip = 0;
int64_t shortReadsLeft = 0;
int failNextOpenError = 0;  // errno of the next open's injected failure; 0: none
bool failNextMmap = false;
bool shortNextWrite = false;
bool failNextTell = false;

std::mutex opsLock;
bool opsInstalled = false;  // false: the POSIX operations
KFileOps installedOps{};

KFileOps currentOps() {
  std::lock_guard<std::mutex> guard(opsLock);
  return opsInstalled ? installedOps : *kfio_PosixFileOps();
}

std::atomic<int64_t> readDirectCount{0};
std::atomic<int64_t> mmapCount{0};
std::atomic<int64_t> munmapCount{0};

// ---- slow storage: a wait before every read and every mapping ----
// -1: not yet taken from FIT_PLATFORM_READ_DELAY_US (read at first use).
std::atomic<int64_t> readDelayMicros{-1};

int64_t readDelay() {
  int64_t micros = readDelayMicros.load(std::memory_order_relaxed);
  if (micros >= 0) return micros;
  const char* text = std::getenv("FIT_PLATFORM_READ_DELAY_US");
  char* end = nullptr;
  const long long asked = text != nullptr ? std::strtoll(text, &end, 10) : 0;
  const bool valid = text != nullptr && end != text && *end == '\0' && asked > 0;
  int64_t unset = -1;
  readDelayMicros.compare_exchange_strong(unset,
                                          valid ? std::min<long long>(asked, 10'000'000) : 0);
  return readDelayMicros.load(std::memory_order_relaxed);
}

// Sleeps for the read delay, as a thread waiting on a slow device does. The
// thread's timer slack (50 us by default) would lengthen every wait, so it is
// 1 ns while the thread sleeps.
void waitForStorage() {
  const int64_t micros = readDelay();
  if (micros <= 0) return;
  const int saved = errno;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const int64_t nanos = until.tv_nsec + micros * 1000;
  until.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
  until.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  if (slack > 0) prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
  errno = saved;
}

// Chains a report into slot, when there is one, keeping errno as it was.
void report(KErrReport** slot, const char* routine, int line, const char* format, const char* text,
            const char* detail) {
  if (slot == nullptr) return;
  int saved = errno;
  *slot = kerr_CreateErrorReport(routine, line, 2, *slot, format, text, detail, nullptr);
  errno = saved;
}

// The number of bytes a read of count should deliver under the armed faults.
uint32_t readAllowance(uint32_t count) {
  std::lock_guard<std::mutex> guard(faultLock);
  if (shortReadSkip > 0) {
    --shortReadSkip;
    return count;
  }
  if (shortReadsLeft > 0) {
    --shortReadsLeft;
    return count / 2;
  }
  return count;
}

bool takeFlag(bool& flag) {
  std::lock_guard<std::mutex> guard(faultLock);
  bool was = flag;
  flag = false;
  return was;
}

int takeOpenError() {
  std::lock_guard<std::mutex> guard(faultLock);
  int error = failNextOpenError;
  failNextOpenError = 0;
  return error;
}

// Reads up to count bytes at offset through the file's operations.
int64_t readAt(const KFile* file, void* buffer, uint32_t count, int64_t offset) {
  return file->ops.readAt(file->ops.context, file->handle, buffer, count, offset);
}

int64_t writeAt(const KFile* file, const void* buffer, uint32_t count, int64_t offset) {
  return file->ops.writeAt(file->ops.context, file->handle, buffer, count, offset);
}

// What the current operations say of path; exists 0 when they cannot tell.
KFileStatus statusOf(const char* path, int* error) {
  const KFileOps ops = currentOps();
  KFileStatus status{0, 0, 0};
  *error = 0;
  if (path == nullptr) {
    *error = EINVAL;
  } else if (ops.status(ops.context, path, &status) != 0) {
    *error = errno != 0 ? errno : EIO;
    status = KFileStatus{0, 0, 0};
  } else if (status.exists == 0) {
    *error = ENOENT;
  }
  return status;
}

// The delivered part of a read of count bytes, with a report when it fell short.
int32_t finishRead(int64_t got, uint32_t count, const char* routine, KErrReport** slot) {
  if (got < 0) {
    report(slot, routine, __LINE__, "Read failed: %s%s", std::strerror(errno), "");
    return 0;
  }
  if (got < count && slot != nullptr) {
    int saved = errno;
    *slot = kerr_CreateErrorReport(routine, __LINE__, 2, *slot, "Short read: %lld of %u bytes",
                                   static_cast<long long>(got), count, nullptr);
    errno = saved;
  }
  return static_cast<int32_t>(got);
}

int64_t endOf(const KFile* file) { return file->ops.size(file->ops.context, file->handle); }

// Moves the sequential position; false when the target is outside [0, largest].
bool moveTo(KFile* file, int64_t offset, int whence, int64_t largest) {
  if (file == nullptr) return false;
  int64_t base = 0;
  if (whence == 1) base = file->position;
  if (whence == 2) base = endOf(file);
  if (base < 0 || (whence < 0 || whence > 2)) return false;
  if (offset > 0 ? base > largest - offset : base + offset < 0) return false;
  const int64_t target = base + offset;
  if (target > largest) return false;
  file->position = target;
  return true;
}

// The size of the file at path, or -1 with a report from routine.
int64_t sizeOf(const char* path, const char* routine, KErrReport** slot) {
  int error = 0;
  const KFileStatus status = statusOf(path, &error);
  if (error != 0) {
    errno = error;
    report(slot, routine, __LINE__, "Cannot get the size of %s: %s",
           path != nullptr ? path : "(null)", std::strerror(error));
    return -1;
  }
  return status.size;
}

// A positioned read of count bytes at offset, for both widths of offset.
int32_t readDirectAt(KFile* file, uint64_t offset, void* buffer, uint32_t count,
                     const char* routine, KErrReport** slot) {
  readDirectCount.fetch_add(1, std::memory_order_relaxed);
  if (file == nullptr || buffer == nullptr || count > static_cast<uint32_t>(kLargestSize) ||
      offset > static_cast<uint64_t>(kLargestSize64 - count)) {
    report(slot, routine, __LINE__, "Invalid read%s%s", "", "");
    return 0;
  }
  waitForStorage();
  int64_t got = readAt(file, buffer, readAllowance(count), static_cast<int64_t>(offset));
  return finishRead(got, count, routine, slot);
}

// A positioned write of count bytes at offset, for both widths of offset.
int32_t writeDirectAt(KFile* file, uint64_t offset, const void* buffer, uint32_t count,
                      const char* routine, KErrReport** slot) {
  if (file == nullptr || buffer == nullptr || count > static_cast<uint32_t>(kLargestSize) ||
      offset > static_cast<uint64_t>(kLargestSize64 - count)) {
    report(slot, routine, __LINE__, "Invalid write%s%s", "", "");
    return 0;
  }
  uint32_t allowed = takeFlag(shortNextWrite) ? count / 2 : count;
  int64_t put = writeAt(file, buffer, allowed, static_cast<int64_t>(offset));
  if (put < 0) {
    report(slot, routine, __LINE__, "Write failed: %s%s", std::strerror(errno), "");
    return 0;
  }
  if (put < count && slot != nullptr) {
    *slot = kerr_CreateErrorReport(routine, __LINE__, 2, *slot, "Short write: %lld of %u bytes",
                                   static_cast<long long>(put), count, nullptr);
  }
  return static_cast<int32_t>(put);
}

// Maps [*offset, *offset + *length) shared, page-aligned, when the aligned
// mapping is at most largest bytes long; (void*)-1 with a report otherwise.
void* mapAt(KFile* file, uint64_t* offset, uint64_t* length, int write, uint64_t largest,
            const char* routine, KErrReport** slot) {
  mmapCount.fetch_add(1, std::memory_order_relaxed);
  void* const failed = reinterpret_cast<void*>(-1);
  if (file == nullptr || offset == nullptr || length == nullptr || *length == 0 ||
      *offset > static_cast<uint64_t>(kLargestSize64)) {
    report(slot, routine, __LINE__, "Invalid mapping%s%s", "", "");
    return failed;
  }
  if (takeFlag(failNextMmap)) {
    report(slot, routine, __LINE__, "Mapping failed: %s%s", "injected failure", "");
    return failed;
  }
  const int descriptor = file->ops.descriptor(file->ops.context, file->handle);
  if (descriptor < 0) {
    report(slot, routine, __LINE__, "Mapping failed: %s%s", "the file has no native descriptor",
           "");
    return failed;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t aligned = *offset & ~(page - 1);
  const uint64_t lead = *offset - aligned;
  if (*length > largest - lead || *length > SIZE_MAX - lead) {
    report(slot, routine, __LINE__, "Mapping too large%s%s", "", "");
    return failed;
  }
  const uint64_t grown = *length + lead;
  // The window's first touch stands for its read from slow storage: the
  // mapping call waits once for the whole window.
  waitForStorage();
  int protection = PROT_READ | (write != 0 ? PROT_WRITE : 0);
  void* address = mmap(nullptr, static_cast<size_t>(grown), protection, MAP_SHARED, descriptor,
                       static_cast<off_t>(aligned));
  if (address == MAP_FAILED) {
    report(slot, routine, __LINE__, "Mapping failed: %s%s", std::strerror(errno), "");
    return failed;
  }
  // Only a mapping the guard knows may be handed out: a fault in any other
  // would kill the process.
  if (!kcommon::windowRegister(address, static_cast<size_t>(grown))) {
    munmap(address, static_cast<size_t>(grown));
    report(slot, routine, __LINE__, "Mapping failed: %s%s", "too many mappings", "");
    return failed;
  }
  // A handler installed since the guard would take this mapping's faults.
  kcommon::guardKeep();
  *offset = aligned;
  *length = grown;
  return address;
}

void unmapAt(void* address, uint64_t length, const char* routine, KErrReport** slot) {
  munmapCount.fetch_add(1, std::memory_order_relaxed);
  if (address == nullptr || address == reinterpret_cast<void*>(-1)) return;
  kcommon::windowForget(address);
  if (munmap(address, static_cast<size_t>(length)) != 0) {
    report(slot, routine, __LINE__, "Unmapping failed: %s%s", std::strerror(errno), "");
  }
}

// The sequential position, or -1 with a report from routine.
int64_t positionOf(KFile* file, const char* routine, KErrReport** slot) {
  if (file == nullptr) {
    report(slot, routine, __LINE__, "Invalid file%s%s", "", "");
    return -1;
  }
  if (takeFlag(failNextTell)) {
    report(slot, routine, __LINE__, "Tell failed: %s%s", "injected failure", "");
    return -1;
  }
  return file->position;
}

}  // namespace

extern "C" {

KHOST_API KFile* kfio_Open(const char* path, const char* mode, KErrReport** slot) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    report(slot, "kfio_Open", __LINE__, "Cannot open %s%s", "(null)", "");
    return nullptr;
  }
  if (int error = takeOpenError(); error != 0) {
    errno = error;
    report(slot, "kfio_Open", __LINE__, "Cannot open %s: %s", path, std::strerror(error));
    return nullptr;
  }
  // The operations see one spelling of each mode.
  const char* canonical = nullptr;
  if (std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "r") == 0) {
    canonical = "rb";
  } else if (std::strcmp(mode, "r+b") == 0 || std::strcmp(mode, "r+") == 0) {
    canonical = "r+b";
  } else if (std::strcmp(mode, "w+b") == 0 || std::strcmp(mode, "w+") == 0) {
    canonical = "w+b";
  } else {
    errno = EINVAL;
    report(slot, "kfio_Open", __LINE__, "Unknown open mode %s for %s", mode, path);
    return nullptr;
  }
  auto* file = static_cast<KFile*>(kmsc_HeapCalloc(1, sizeof(KFile)));
  if (file == nullptr) {
    errno = ENOMEM;
    report(slot, "kfio_Open", __LINE__, "Cannot open %s: %s", path, "out of memory");
    return nullptr;
  }
  const KFileOps ops = currentOps();
  errno = 0;
  void* handle = ops.open(ops.context, path, canonical);
  if (handle == nullptr) {
    const int saved = errno != 0 ? errno : EIO;
    kmsc_HeapFree(file);
    errno = saved;
    report(slot, "kfio_Open", __LINE__, "Cannot open %s: %s", path, std::strerror(saved));
    return nullptr;
  }
  *file = KFile{ops, handle, 0};
  return file;
}

KHOST_API void kfio_Close(KFile* file, KErrReport** slot) {
  if (file == nullptr) return;
  if (file->ops.close(file->ops.context, file->handle) != 0) {
    report(slot, "kfio_Close", __LINE__, "Close failed: %s%s", std::strerror(errno), "");
  }
  kmsc_HeapFree(file);
}

KHOST_API int kfio_FileNameExistAsFileOrDir(const char* path, int) {
  int error = 0;
  return statusOf(path, &error).directory != 0 ? 1 : 0;
}

KHOST_API int kfio_FileExists(const char* path, KErrReport**) {
  int error = 0;
  return statusOf(path, &error).exists != 0 ? 1 : 0;
}

KHOST_API int32_t kfio_FileSizeGet(const char* path, KErrReport** slot) {
  const int64_t size = sizeOf(path, "kfio_FileSizeGet", slot);
  if (size > kLargestSize) {
    report(slot, "kfio_FileSizeGet", __LINE__, "File %s is too large%s", path, " (2 GiB or more)");
    return -1;
  }
  return static_cast<int32_t>(size);
}

KHOST_API int64_t kfio_FileSizeGet64(const char* path, KErrReport** slot) {
  return sizeOf(path, "kfio_FileSizeGet64", slot);
}

KHOST_API int kfio_Seek(KFile* file, int32_t offset, int whence, KErrReport** slot) {
  if (moveTo(file, offset, whence, kLargestSize)) return 0;
  report(slot, "kfio_Seek", __LINE__, "Seek failed%s%s", "", "");
  return -1;
}

KHOST_API int kfio_Seek64(KFile* file, int64_t offset, int whence, KErrReport** slot) {
  if (moveTo(file, offset, whence, kLargestSize64)) return 0;
  report(slot, "kfio_Seek64", __LINE__, "Seek failed%s%s", "", "");
  return -1;
}

KHOST_API int32_t kfio_ReadSeq(KFile* file, void* buffer, int32_t count, KErrReport** slot) {
  if (file == nullptr || buffer == nullptr || count < 0) {
    report(slot, "kfio_ReadSeq", __LINE__, "Invalid read%s%s", "", "");
    return 0;
  }
  uint32_t asked = static_cast<uint32_t>(count);
  waitForStorage();
  int64_t got = readAt(file, buffer, readAllowance(asked), file->position);
  int32_t done = finishRead(got, asked, "kfio_ReadSeq", slot);
  file->position += done;
  return done;
}

KHOST_API int kfio_CompatibleFseek(KFile* file, int32_t offset, int whence) {
  return moveTo(file, offset, whence, kLargestSize) ? 0 : -1;
}

KHOST_API int32_t kfio_Tell(KFile* file, KErrReport** slot) {
  // The 32-bit calls keep the position below 2 GiB; a 64-bit seek past it is
  // not told here as a wrapped value.
  const int64_t position = positionOf(file, "kfio_Tell", slot);
  if (position > kLargestSize) {
    report(slot, "kfio_Tell", __LINE__, "Position past 2 GiB%s%s", "", "");
    return -1;
  }
  return static_cast<int32_t>(position);
}

KHOST_API int64_t kfio_Tell64(KFile* file, KErrReport** slot) {
  return positionOf(file, "kfio_Tell64", slot);
}

KHOST_API int32_t kfio_ReadDirect(KFile* file, uint32_t offset, void* buffer, uint32_t count,
                                  KErrReport** slot) {
  return readDirectAt(file, offset, buffer, count, "kfio_ReadDirect", slot);
}

KHOST_API int32_t kfio_ReadDirect64(KFile* file, uint64_t offset, void* buffer, uint32_t count,
                                    KErrReport** slot) {
  return readDirectAt(file, offset, buffer, count, "kfio_ReadDirect64", slot);
}

KHOST_API int32_t kfio_WriteDirect(KFile* file, uint32_t offset, const void* buffer, uint32_t count,
                                   KErrReport** slot) {
  return writeDirectAt(file, offset, buffer, count, "kfio_WriteDirect", slot);
}

KHOST_API int32_t kfio_WriteDirect64(KFile* file, uint64_t offset, const void* buffer,
                                     uint32_t count, KErrReport** slot) {
  return writeDirectAt(file, offset, buffer, count, "kfio_WriteDirect64", slot);
}

KHOST_API void* kfio_Mmap(KFile* file, uint32_t* offset, uint32_t* length, int write,
                          KErrReport** slot) {
  if (offset == nullptr || length == nullptr) {
    report(slot, "kfio_Mmap", __LINE__, "Invalid mapping%s%s", "", "");
    mmapCount.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<void*>(-1);
  }
  uint64_t wideOffset = *offset;
  uint64_t wideLength = *length;
  void* address = mapAt(file, &wideOffset, &wideLength, write, UINT32_MAX, "kfio_Mmap", slot);
  if (address != reinterpret_cast<void*>(-1)) {
    *offset = static_cast<uint32_t>(wideOffset);
    *length = static_cast<uint32_t>(wideLength);
  }
  return address;
}

KHOST_API void* kfio_Mmap64(KFile* file, uint64_t* offset, uint64_t* length, int write,
                            KErrReport** slot) {
  return mapAt(file, offset, length, write, UINT64_MAX, "kfio_Mmap64", slot);
}

KHOST_API void kfio_Munmap(void* address, uint32_t length, KErrReport** slot) {
  unmapAt(address, length, "kfio_Munmap", slot);
}

KHOST_API void kfio_Munmap64(void* address, uint64_t length, KErrReport** slot) {
  unmapAt(address, length, "kfio_Munmap64", slot);
}

KHOST_API void kfio_SetFileOps(const KFileOps* ops) {
  std::lock_guard<std::mutex> guard(opsLock);
  opsInstalled = ops != nullptr;
  if (ops != nullptr) installedOps = *ops;
}

KHOST_API void kfio_TestShortReads(int64_t skip, int64_t count) {
  std::lock_guard<std::mutex> guard(faultLock);
  shortReadSkip = skip > 0 ? skip : 0;
  shortReadsLeft = count > 0 ? count : 0;
}

KHOST_API void kfio_TestFailNextOpen(void) { kfio_TestFailNextOpenWith(EIO); }

KHOST_API void kfio_TestFailNextOpenWith(int error) {
  std::lock_guard<std::mutex> guard(faultLock);
  failNextOpenError = error;
}

KHOST_API void kfio_TestShortNextWrite(void) {
  std::lock_guard<std::mutex> guard(faultLock);
  shortNextWrite = true;
}

KHOST_API void kfio_TestFailNextTell(void) {
  std::lock_guard<std::mutex> guard(faultLock);
  failNextTell = true;
}

KHOST_API void kfio_TestFailNextMmap(void) {
  std::lock_guard<std::mutex> guard(faultLock);
  failNextMmap = true;
}

KHOST_API int64_t kfio_TestSetReadDelayMicros(int64_t micros) {
  const int64_t before = readDelay();
  readDelayMicros.store(micros >= 0 ? micros : -1);
  return before;
}

KHOST_API int64_t kfio_TestReadDirectCount(void) { return readDirectCount.load(); }
KHOST_API int64_t kfio_TestMmapCount(void) { return mmapCount.load(); }
KHOST_API int64_t kfio_TestMunmapCount(void) { return munmapCount.load(); }

KHOST_API void kfio_TestReset(void) {
  std::lock_guard<std::mutex> guard(faultLock);
  shortReadSkip = 0;
  shortReadsLeft = 0;
  failNextOpenError = 0;
  failNextMmap = false;
  shortNextWrite = false;
  readDelayMicros.store(-1);
  failNextTell = false;
}

}  // extern "C"
