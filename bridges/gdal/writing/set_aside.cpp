#include "writing/set_aside.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/temporaries.h"
#include "cpl_string.h"
#include "reading/dataset.h"
#include "writing/beside_file.h"

namespace fitgdal {
namespace {

using File = SetAsideClaim::File;

// What one delete set aside, and the thread that deleted.
struct Entry {
  std::thread::id thread;
  std::vector<File> files;
};

// Every delete's files not yet claimed or removed, by the path deleted. Made
// once and never destroyed, so that the exit handler can still use it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};
Registry& registry() {
  static Registry* const made = new Registry;
  return *made;
}

void removeFile(const File& file) {
  unlink(file.aside.c_str());
  ::close(file.lock);
}

void removeFiles(const std::vector<File>& files) {
  for (const File& file : files) removeFile(file);
}

// Renames a set-aside file back to its name, never over a file that came
// there meanwhile; such a one is left under its temporary name, with a
// warning. A file system without RENAME_NOREPLACE gets a plain rename once
// the name is seen free.
bool renameBack(const File& file) {
  if (renameat2(AT_FDCWD, file.aside.c_str(), AT_FDCWD, file.original.c_str(), RENAME_NOREPLACE) ==
      0)
    return true;
  if (errno != EINVAL) return false;
  struct stat status {};
  if (lstat(file.original.c_str(), &status) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(file.aside.c_str(), file.original.c_str()) == 0;
}

void putBack(const File& file) {
  if (!renameBack(file))
    CPLError(CE_Warning, CPLE_FileIO, "LIBFIT: %s could not be put back and is kept as %s: %s",
             file.original.c_str(), file.aside.c_str(), strerror(errno));
  ::close(file.lock);
}

// Takes the entries of this thread but the one of path except out of the registry.
std::vector<File> takeThisThreads(const char* except) {
  std::vector<File> taken;
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (it->second.thread != std::this_thread::get_id() || (except && it->first == except)) {
      ++it;
      continue;
    }
    taken.insert(taken.end(), it->second.files.begin(), it->second.files.end());
    it = r.entries.erase(it);
  }
  return taken;
}

void removeAll() {
  std::map<std::string, Entry> entries;
  {
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    entries.swap(r.entries);
  }
  for (const auto& [path, entry] : entries) removeFiles(entry.files);
}

// The files GDAL counts as the dataset at path: the FIT file with its .aux.xml
// and world file as the driver lists them, or the file and an .aux.xml beside
// it when the driver cannot read it.
std::vector<std::string> datasetFiles(const char* path) {
  GDALOpenInfo info(path, GA_ReadOnly);
  std::unique_ptr<GDALDataset> dataset(FitDataset::Open(&info));
  if (!dataset) {
    std::vector<std::string> files{path};
    VSIStatBufL status;
    if (const std::string aux = std::string(path) + ".aux.xml"; VSIStatL(aux.c_str(), &status) == 0)
      files.push_back(aux);
    return files;
  }
  const CPLStringList listed(dataset->GetFileList());
  return std::vector<std::string>(listed.List(), listed.List() + listed.size());
}

// Renames the file at path to a locked temporary beside it; false with errno
// set when it cannot. The lock is taken on the file itself before it moves, so
// that a clean-up in another process never finds it unlocked.
bool setAside(const std::string& path, std::vector<File>* moved) {
  const int lock = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (lock < 0) return false;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return false;
  }
  std::string aside;
  const int reserved = fit::host::lockedTemporaryFor(path, kTemporaryMark, &aside);
  if (reserved < 0) {
    ::close(lock);
    return false;
  }
  // The rename replaces the empty file that reserved the name.
  const bool renamed = std::rename(path.c_str(), aside.c_str()) == 0;
  const int error = errno;
  if (!renamed) unlink(aside.c_str());
  ::close(reserved);
  if (!renamed) {
    ::close(lock);
    errno = error;
    return false;
  }
  moved->push_back({path, aside, lock});
  return true;
}

}  // namespace

CPLErr DeleteSettingAside(const char* path) {
  SettleSetAside(nullptr);
  std::vector<File> moved;
  for (const std::string& file : datasetFiles(path)) {
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0) continue;
    if (!setAside(file, &moved)) {
      CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: cannot delete %s: %s", file.c_str(),
               strerror(errno));
      for (const File& f : moved) putBack(f);
      return CE_Failure;
    }
  }
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(removeAll); });
  std::vector<File> replaced;
  {
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    Entry& entry = r.entries[path];
    replaced.swap(entry.files);
    entry = {std::this_thread::get_id(), std::move(moved)};
  }
  removeFiles(replaced);
  return CE_None;
}

void SettleSetAside(const char* except) { removeFiles(takeThisThreads(except)); }

void RemoveAllSetAside(GDALDriver*) { removeAll(); }

SetAsideClaim::SetAsideClaim(const std::string& path) {
  {
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    auto it = r.entries.find(path);
    if (it != r.entries.end() && it->second.thread == std::this_thread::get_id()) {
      files_ = std::move(it->second.files);
      r.entries.erase(it);
    }
  }
  // A delete of another path before this copy was no delete for it.
  SettleSetAside(nullptr);
}

SetAsideClaim::~SetAsideClaim() {
  for (const File& file : files_) putBack(file);
}

void SetAsideClaim::drop() {
  removeFiles(files_);
  files_.clear();
}

}  // namespace fitgdal
