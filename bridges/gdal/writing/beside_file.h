// The file a new FIT file is written as: a locked temporary beside its
// target, renamed over the target once complete and removed otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fitgdal {

// What the driver's temporaries are named by: .NAME.libfit-XXXXXX.
inline constexpr std::string_view kTemporaryMark = ".libfit-";

// The file being written, beside its target, locked while it is written so
// that a later copy can tell it from the temporary of a copy that was killed;
// removed unless renamed over the target.
class BesideFile {
 public:
  // Removes, with a warning, the temporaries of killed writers in target's
  // folder, then makes this one; opened() says whether it could.
  explicit BesideFile(const std::string& target);
  ~BesideFile();
  BesideFile(const BesideFile&) = delete;
  BesideFile& operator=(const BesideFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  // The temporary's path and descriptor, while it is not yet committed.
  const std::string& path() const { return temporary_; }
  int descriptor() const { return fd_; }
  // The path the file goes to.
  const std::string& target() const { return target_; }
  // Writes all of bytes at offset; false with errno set when it cannot.
  bool write(int64_t offset, std::span<const uint8_t> bytes);
  // Flushes the file to disk, gives it its final mode and renames it over the
  // target; false with errno set when that fails.
  bool commit();
  // True once commit renamed the file over one that was there.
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
