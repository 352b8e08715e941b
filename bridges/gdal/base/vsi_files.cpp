#include "base/vsi_files.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "cpl_conv.h"
#include "cpl_port.h"
#include "cpl_vsi.h"
#include "kCommon/kfio_host.h"

namespace fitgdal {
namespace {

// One file the plug-in opened: a native file of the POSIX operations, or a
// VSI handle with the bytes fetched ahead for its path.
struct OpenFile {
  void* native = nullptr;
  VSILFILE* handle = nullptr;
  // A VSI handle keeps one position: each positioned read is a seek and a
  // read, which the read-ahead worker and host threads take in turn.
  std::mutex lock;
  std::shared_ptr<FetchedRanges> fetched;
};

const KFileOps& posix() { return *kfio_PosixFileOps(); }

OpenFile* fileOf(void* handle) { return static_cast<OpenFile*>(handle); }

// VSI reports its failures as CPLErrors; the plug-in reports them itself
// from the result, so they stay quiet here.
struct QuietErrors {
  QuietErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
};

std::mutex storesLock;
std::map<std::string, std::weak_ptr<FetchedRanges>> stores;

// The store made last for path, or null.
std::shared_ptr<FetchedRanges> fetchedRangesOf(const std::string& path) {
  std::lock_guard<std::mutex> hold(storesLock);
  const auto found = stores.find(path);
  return found != stores.end() ? found->second.lock() : nullptr;
}

void* vsiOpen(void*, const char* path, const char* mode) {
  auto file = std::make_unique<OpenFile>();
  if (isNativePath(path)) {
    file->native = posix().open(posix().context, path, mode);
    if (!file->native) return nullptr;
    return file.release();
  }
  QuietErrors quiet;
  file->handle = VSIFOpenExL(path, mode, FALSE);
  if (!file->handle) {
    if (errno == 0) errno = ENOENT;
    return nullptr;
  }
  file->fetched = fetchedRangesOf(path);
  return file.release();
}

int vsiClose(void*, void* handle) {
  std::unique_ptr<OpenFile> file(fileOf(handle));
  if (file->native) return posix().close(posix().context, file->native);
  return VSIFCloseL(file->handle) == 0 ? 0 : -1;
}

int vsiStatus(void*, const char* path, KFileStatus* status) {
  if (isNativePath(path)) return posix().status(posix().context, path, status);
  QuietErrors quiet;
  VSIStatBufL named{};
  *status = KFileStatus{0, 0, 0};
  if (VSIStatExL(path, &named, VSI_STAT_EXISTS_FLAG | VSI_STAT_NATURE_FLAG | VSI_STAT_SIZE_FLAG) !=
      0)
    return 0;
  *status = KFileStatus{1, VSI_ISDIR(named.st_mode) ? 1 : 0, static_cast<int64_t>(named.st_size)};
  return 0;
}

int64_t vsiSize(void*, void* handle) {
  OpenFile* file = fileOf(handle);
  if (file->native) return posix().size(posix().context, file->native);
  std::lock_guard<std::mutex> hold(file->lock);
  if (VSIFSeekL(file->handle, 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(VSIFTellL(file->handle));
}

int64_t vsiReadAt(void*, void* handle, void* buffer, int64_t count, int64_t offset) {
  OpenFile* file = fileOf(handle);
  if (file->native) return posix().readAt(posix().context, file->native, buffer, count, offset);
  if (file->fetched && file->fetched->copy(offset, count, buffer)) return count;
  std::lock_guard<std::mutex> hold(file->lock);
  QuietErrors quiet;
  if (VSIFSeekL(file->handle, static_cast<vsi_l_offset>(offset), SEEK_SET) != 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int64_t>(VSIFReadL(buffer, 1, static_cast<size_t>(count), file->handle));
}

int64_t vsiWriteAt(void*, void* handle, const void* buffer, int64_t count, int64_t offset) {
  OpenFile* file = fileOf(handle);
  if (file->native) return posix().writeAt(posix().context, file->native, buffer, count, offset);
  std::lock_guard<std::mutex> hold(file->lock);
  QuietErrors quiet;
  if (VSIFSeekL(file->handle, static_cast<vsi_l_offset>(offset), SEEK_SET) != 0) {
    errno = EIO;
    return -1;
  }
  const size_t put = VSIFWriteL(buffer, 1, static_cast<size_t>(count), file->handle);
  if (put == 0 && count > 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int64_t>(put);
}

int vsiDescriptor(void*, void* handle) {
  OpenFile* file = fileOf(handle);
  return file->native ? posix().descriptor(posix().context, file->native) : -1;
}

constexpr KFileOps kVsiOps = {nullptr, vsiOpen,   vsiClose,   vsiStatus,
                              vsiSize, vsiReadAt, vsiWriteAt, vsiDescriptor};

// How many bytes fetched ahead one remote file may hold (in MiB).
int64_t fetchedLimit() {
  const char* text = CPLGetConfigOption("FIT_VSI_FETCH_MB", "64");
  char* end = nullptr;
  const long long mib = std::strtoll(text, &end, 10);
  // A value that is not a whole number of MiB from 1 to 1 TiB keeps the default.
  const bool valid = end != text && *end == '\0' && mib > 0 && mib <= (1LL << 20);
  return (valid ? mib : 64) * 1024 * 1024;
}

}  // namespace

void installVsiFiles() {
  static std::once_flag once;
  std::call_once(once, [] { kfio_SetFileOps(&kVsiOps); });
}

bool isNativePath(const char* path) { return !STARTS_WITH(path, "/vsi"); }

bool isRemotePath(const char* path) {
  // GDAL's network file systems, and the chains that read through them.
  static constexpr const char* kNetwork[] = {"/vsicurl",  "/vsis3",      "/vsigs",
                                             "/vsiaz",    "/vsiadls",    "/vsioss",
                                             "/vsiswift", "/vsiwebhdfs", "/vsihdfs"};
  for (const char* prefix : kNetwork)
    if (STARTS_WITH(path, prefix)) return true;
  return false;
}

std::shared_ptr<FetchedRanges> newFetchedRanges(const std::string& path) {
  auto store = std::make_shared<FetchedRanges>(fetchedLimit());
  std::lock_guard<std::mutex> hold(storesLock);
  stores[path] = store;
  // Paths whose stores are gone leave the map.
  for (auto it = stores.begin(); it != stores.end();)
    it = it->second.expired() ? stores.erase(it) : std::next(it);
  return store;
}

}  // namespace fitgdal
