#include "writing/beside_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "common/descriptor.h"
#include "common/temporaries.h"
#include "cpl_vsi.h"
#include "writing/set_aside.h"

namespace fitgdal {
namespace {

// The mode a new file gets: 0666 less the process's umask, which Linux tells
// without changing it (GDAL may run other threads).
mode_t newFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return 0666 & ~static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
  return 0644;
}

}  // namespace

BesideFile::BesideFile(std::string target) : target_(std::move(target)) {
  TidyFolderOf(target_.c_str(), true);
  fd_ = fit::host::lockedTemporaryFor(target_, kTemporaryMark, &temporary_);
}

BesideFile::~BesideFile() {
  if (!temporary_.empty()) {
    fit::host::removeOwned(temporary_, fd_);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool BesideFile::write(int64_t offset, std::span<const uint8_t> bytes) {
  const int error = fit::host::writeAllAt(fd_, offset, bytes);
  errno = error;
  return error == 0;
}

bool BesideFile::commit(int setAsideMode) {
  struct stat existing {};
  replaced_ = stat(target_.c_str(), &existing) == 0;
  const mode_t mode = replaced_           ? existing.st_mode & 07777
                      : setAsideMode >= 0 ? static_cast<mode_t>(setAsideMode)
                                          : newFileMode();
  // Renamed while its lock is held, so that no clean-up takes it meanwhile.
  if (!fit::host::renameIntoPlace(fd_, temporary_, target_, mode, setAsideMode >= 0)) return false;
  temporary_.clear();
  const int closed = ::close(fd_);
  fd_ = -1;
  return closed == 0;
}

void dropReplacedSidecars(const std::string& path) {
  for (const char* suffix : {".aux.xml", ".ovr"}) VSIUnlink((path + suffix).c_str());
}

}  // namespace fitgdal
