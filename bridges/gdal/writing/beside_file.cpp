#include "writing/beside_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/descriptor.h"
#include "common/temporaries.h"
#include "cpl_error.h"
#include "cpl_vsi.h"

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

BesideFile::BesideFile(const std::string& target) : target_(target) {
  const size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  for (const std::string& path : fit::host::removeStaleTemporaries(folder, kTemporaryMark))
    CPLError(CE_Warning, CPLE_AppDefined, "LIBFIT: removed %s, left by a copy that did not finish",
             path.c_str());
  fd_ = fit::host::lockedTemporaryFor(target, kTemporaryMark, &temporary_);
}

BesideFile::~BesideFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool BesideFile::write(int64_t offset, std::span<const uint8_t> bytes) {
  const int error = fit::host::writeAllAt(fd_, offset, bytes);
  errno = error;
  return error == 0;
}

bool BesideFile::commit() {
  struct stat existing {};
  replaced_ = stat(target_.c_str(), &existing) == 0;
  const mode_t mode = replaced_ ? existing.st_mode & 07777 : newFileMode();
  // On disk before the rename, so that a crash cannot leave an empty file
  // in the place of the old one.
  if (fsync(fd_) != 0 || fchmod(fd_, mode) != 0) return false;
  // Renamed while its lock is held, so that no other copy takes it for stale.
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  temporary_.clear();
  const int closed = ::close(fd_);
  fd_ = -1;
  return closed == 0;
}

void dropReplacedSidecars(const std::string& path) {
  for (const char* suffix : {".aux.xml", ".ovr"}) VSIUnlink((path + suffix).c_str());
}

}  // namespace fitgdal
