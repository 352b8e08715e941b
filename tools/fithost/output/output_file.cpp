#include "output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/failure.h"
#include "base/files.h"
#include "output/signals.h"

namespace fithost {
namespace {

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

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  const std::filesystem::path path(target_);
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  // The temporary name adds 16 bytes to OUT's; a long name is cut so that it
  // stays within a folder entry's 255 bytes.
  const std::string name = path.filename().string().substr(0, 200);
  std::string pattern = (folder / ("." + name + ".fithost-XXXXXX")).string();
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) {
    const int error = errno;
    throw Failure("cannot create " + target_ + ": " +
                  (error == ENOENT || error == ENOTDIR ? "no such folder" : reasonOf(error)));
  }
  temporary_ = pattern;
  setTemporaryOutput(temporary_);
  // The file stays the user's own (0600) while it is written and synced, so
  // that an OUT the user may write but not read can still be replaced.
  struct stat existing {};
  mode_ = stat(target_.c_str(), &existing) == 0 ? existing.st_mode & 07777 : newFileMode();
  close(descriptor);
}

OutputFile::~OutputFile() {
  if (committed_) return;
  setTemporaryOutput("");
  unlink(temporary_.c_str());
}

void OutputFile::commit() {
  const int descriptor = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = descriptor >= 0 && fsync(descriptor) == 0;
  const int syncError = errno;
  if (descriptor >= 0) close(descriptor);
  if (!synced) throw Failure("writing " + target_ + " failed: " + reasonOf(syncError));
  if (chmod(temporary_.c_str(), mode_) != 0)
    throw Failure("writing " + target_ + " failed: " + reasonOf(errno));
  // rename never replaces a directory (EISDIR), so one that appeared meanwhile is kept.
  if (rename(temporary_.c_str(), target_.c_str()) != 0)
    throw Failure("cannot replace " + target_ + ": " + reasonOf(errno));
  committed_ = true;
  setTemporaryOutput("");
}

}  // namespace fithost
