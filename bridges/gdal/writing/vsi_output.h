// Where a write puts a FIT file, by the target's file system. The local disk
// and /vsimem/, which rename, get the file beside its target, renamed over it
// once complete (on disk the locked, recorded temporaries of BesideFile). Any
// other (object stores, /vsizip/, /vsigzip/) takes the file as one stream: it
// is written to an unnamed local temporary, then sent to the target in one
// piece at the end, since a store's upload replaces the object at once or not
// at all.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace fitgdal {

// A file being written for a copy.
class CopyOutput {
 public:
  virtual ~CopyOutput() = default;
  // True when the file could be made.
  virtual bool opened() const = 0;
  // Writes all of bytes at offset; false with errno set when it cannot.
  virtual bool write(int64_t offset, std::span<const uint8_t> bytes) = 0;
  // Puts the complete file at its target; false with errno set when it
  // cannot. setAsideMode is the mode of a file a delete set aside from the
  // target (-1: none), which a file on disk takes.
  virtual bool commit(int setAsideMode) = 0;
  // True once commit replaced a file that was there.
  virtual bool replaced() const = 0;
};

// The output of a write to path, as its file system allows.
std::unique_ptr<CopyOutput> copyOutputFor(const std::string& path);

}  // namespace fitgdal
