// The file a write makes beside its target, .NAME.libfit-XXXXXX, locked and
// recorded as this process's while it is written, and renamed over the
// target once complete; a write that fails or is cancelled leaves nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fitgdal {

class BesideFile {
 public:
  // Cleans target's folder of what killed copies left (TidyFolderOf), then
  // makes the temporary; opened() says whether it could.
  explicit BesideFile(std::string target);
  // Removes the temporary and its record unless commit renamed it.
  ~BesideFile();
  BesideFile(const BesideFile&) = delete;
  BesideFile& operator=(const BesideFile&) = delete;

  // True when the temporary was made; errno says why not otherwise.
  bool opened() const { return fd_ >= 0; }
  // The temporary's path and descriptor, until commit.
  const std::string& path() const { return temporary_; }
  int descriptor() const { return fd_; }
  // The path the file goes to.
  const std::string& target() const { return target_; }
  // Writes all of bytes at offset; false with errno set when it cannot.
  bool write(int64_t offset, std::span<const uint8_t> bytes);
  // Gives the file its final mode (the replaced file's, or the umask's) and
  // renames it over the target: synced first when it replaces a file, one at
  // the target or one a delete set aside from it, whose mode setAsideMode is
  // (-1: none). False with errno set when that fails.
  bool commit(int setAsideMode);
  // True once commit renamed the file over one that was at the target.
  bool replaced() const { return replaced_; }

 private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool replaced_ = false;
};

// Removes the sidecars GDAL keeps beside a file that a new one replaced: its
// .aux.xml and external overviews described the old pixels. GDAL deletes them
// before a copy only when it could read the old file.
void dropReplacedSidecars(const std::string& path);

}  // namespace fitgdal
