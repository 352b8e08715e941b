#include "common/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fit::host {
namespace {

// mkstemp replaces the last six characters with letters and digits.
constexpr size_t kRandomLength = 6;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when path still names the file open as descriptor.
bool pathHolds(const std::string& path, int descriptor) {
  struct stat named {};
  struct stat open {};
  return stat(path.c_str(), &named) == 0 && fstat(descriptor, &open) == 0 && sameFile(named, open);
}

// Removes the temporary at path when it is a plain file of the user's that no
// process holds locked; true when it did.
bool removeIfStale(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat status {};
  // The lock, once taken, keeps any other run from taking it: what is
  // removed is what no run writes. The name is checked to be the same file
  // still, so that a temporary renamed meanwhile is never touched.
  const bool stale = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                     status.st_uid == geteuid() && flock(descriptor, LOCK_EX | LOCK_NB) == 0 &&
                     pathHolds(path, descriptor) && unlink(path.c_str()) == 0;
  close(descriptor);
  return stale;
}

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool isTemporaryName(std::string_view name, std::string_view mark) {
  if (name.size() < 2 + mark.size() + kRandomLength || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kRandomLength);
  const std::string_view named =
      name.substr(name.size() - kRandomLength - mark.size(), mark.size());
  for (char ch : random)
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  return named == mark;
}

std::vector<std::string> removeStaleTemporaries(const std::string& folder, std::string_view mark) {
  std::vector<std::string> removed;
  std::unique_ptr<DIR, DirClose> dir(opendir(folder.c_str()));
  if (!dir) return removed;
  while (const dirent* entry = readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name, mark)) continue;
    const std::string path = (std::filesystem::path(folder) / entry->d_name).string();
    if (removeIfStale(path)) removed.push_back(path);
  }
  return removed;
}

int lockedTemporaryFor(const std::string& target, std::string_view mark, std::string* path) {
  const std::filesystem::path named(target);
  const std::filesystem::path folder = named.parent_path().empty() ? "." : named.parent_path();
  // The temporary name adds to target's; a long name is cut so that it stays
  // within a folder entry's 255 bytes.
  const std::string name = named.filename().string().substr(0, 200);
  // Another run's cleaning may remove a temporary between its making and its
  // lock; one whose name no longer holds it is made again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (folder / ("." + name + std::string(mark) + "XXXXXX")).string();
    const int descriptor = mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) return -1;
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0 && pathHolds(pattern, descriptor)) {
      *path = pattern;
      return descriptor;
    }
    close(descriptor);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace fit::host
