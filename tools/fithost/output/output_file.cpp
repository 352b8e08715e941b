#include "output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "common/temporaries.h"
#include "output/signals.h"

namespace fithost {
namespace {

constexpr std::string_view kTemporaryMark = ".fithost-";

// The mode a new file gets from the umask; read once, while no thread runs.
mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

void removeStaleTemporaries(const std::string& folder, bool quiet) {
  const fit::host::Tidied tidied = fit::host::tidyFolder(folder, kTemporaryMark);
  if (quiet) return;
  for (const std::string& path : tidied.removed)
    std::fprintf(stderr, "fithost: removed %s, left by a run that did not finish\n", path.c_str());
}

int openForWriting(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

OutputFile::OutputFile(std::string target, bool quiet) : target_(std::move(target)) {
  const std::filesystem::path path(target_);
  removeStaleTemporaries(path.parent_path().empty() ? "." : path.parent_path().string(), quiet);
  lock_ = fit::host::lockedTemporaryFor(target_, kTemporaryMark, &temporary_);
  if (lock_ < 0) {
    const int error = errno;
    throw Failure("cannot create " + target_ + ": " +
                  (error == ENOENT || error == ENOTDIR ? "no such folder"
                   : error == EEXIST                   ? "no free temporary name beside it"
                                                       : reasonOf(error)));
  }
  setTemporaryOutput(temporary_);
  // The file stays the user's own (0600) while it is written and synced, so
  // that an OUT the user may write but not read can still be replaced.
  struct stat existing {};
  mode_ = stat(target_.c_str(), &existing) == 0 ? existing.st_mode & 07777 : newFileMode();
}

OutputFile::~OutputFile() {
  if (!committed_) {
    setTemporaryOutput("");
    fit::host::removeOwned(temporary_, lock_);
  } else if (lock_ >= 0) {
    close(lock_);
  }
}

void OutputFile::commit() {
  // rename never replaces a directory (EISDIR), so one that appeared meanwhile is kept.
  if (!fit::host::renameIntoPlace(lock_, temporary_, target_, mode_, false))
    throw Failure("cannot replace " + target_ + ": " + reasonOf(errno));
  committed_ = true;
  setTemporaryOutput("");
  // The lock is held until the temporary's name is gone.
  close(lock_);
  lock_ = -1;
}

}  // namespace fithost
