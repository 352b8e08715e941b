#include "output/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/failure.h"
#include "base/files.h"
#include "output/signals.h"

namespace fithost {
namespace {

constexpr std::string_view kTemporaryMark = ".fithost-";
// mkstemp replaces the last six characters with letters and digits.
constexpr size_t kRandomLength = 6;

// The mode a new file gets from the umask; read once, while no thread runs.
mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when path still names the file open as descriptor.
bool pathHolds(const std::string& path, int descriptor) {
  struct stat named {
  }, open{};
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

bool isTemporaryName(std::string_view name) {
  // "." + a name of at least one character + ".fithost-" + six letters or digits.
  if (name.size() < 2 + kTemporaryMark.size() + kRandomLength || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kRandomLength);
  const std::string_view mark =
      name.substr(name.size() - kRandomLength - kTemporaryMark.size(), kTemporaryMark.size());
  for (char ch : random)
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  return mark == kTemporaryMark;
}

void removeStaleTemporaries(const std::string& folder, bool quiet) {
  std::unique_ptr<DIR, DirClose> dir(opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name)) continue;
    const std::string path = (std::filesystem::path(folder) / entry->d_name).string();
    if (removeIfStale(path) && !quiet)
      std::fprintf(stderr, "fithost: removed %s, left by a run that did not finish\n",
                   path.c_str());
  }
}

OutputFile::OutputFile(std::string target, bool quiet) : target_(std::move(target)) {
  const std::filesystem::path path(target_);
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  removeStaleTemporaries(folder.string(), quiet);
  // The temporary name adds 16 bytes to OUT's; a long name is cut so that it
  // stays within a folder entry's 255 bytes.
  const std::string name = path.filename().string().substr(0, 200);
  // Another run's cleaning may remove a temporary between its making and its
  // lock; one whose name no longer holds it is made again.
  for (int attempt = 0; lock_ < 0 && attempt < 8; ++attempt) {
    std::string pattern = (folder / ("." + name + std::string(kTemporaryMark) + "XXXXXX")).string();
    const int descriptor = mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) {
      const int error = errno;
      throw Failure("cannot create " + target_ + ": " +
                    (error == ENOENT || error == ENOTDIR ? "no such folder" : reasonOf(error)));
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0 && pathHolds(pattern, descriptor)) {
      lock_ = descriptor;
      temporary_ = pattern;
    } else {
      close(descriptor);
    }
  }
  if (lock_ < 0) throw Failure("cannot create " + target_ + ": its temporary kept vanishing");
  setTemporaryOutput(temporary_);
  // The file stays the user's own (0600) while it is written and synced, so
  // that an OUT the user may write but not read can still be replaced.
  struct stat existing {};
  mode_ = stat(target_.c_str(), &existing) == 0 ? existing.st_mode & 07777 : newFileMode();
}

OutputFile::~OutputFile() {
  if (!committed_) {
    setTemporaryOutput("");
    unlink(temporary_.c_str());
  }
  if (lock_ >= 0) close(lock_);
}

void OutputFile::commit() {
  const bool synced = fsync(lock_) == 0;
  if (!synced) throw Failure("writing " + target_ + " failed: " + reasonOf(errno));
  if (fchmod(lock_, mode_) != 0)
    throw Failure("writing " + target_ + " failed: " + reasonOf(errno));
  // rename never replaces a directory (EISDIR), so one that appeared meanwhile is kept.
  if (rename(temporary_.c_str(), target_.c_str()) != 0)
    throw Failure("cannot replace " + target_ + ": " + reasonOf(errno));
  committed_ = true;
  setTemporaryOutput("");
  // The lock is held until the temporary's name is gone.
  close(lock_);
  lock_ = -1;
}

}  // namespace fithost
