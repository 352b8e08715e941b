// Where a copy writes a FIT file that is not a file of the local disk. A file
// system that renames (/vsimem/) gets the file beside its target, renamed over
// it once complete, as on disk. Any other (object stores, /vsizip/,
// /vsigzip/) takes the file as one stream: it is written to an unnamed local
// temporary, then sent to the target in one piece at the end, since a store's
// upload replaces the object at once or not at all.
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
  // Puts the complete file at its target; false with errno set when it cannot.
  virtual bool commit() = 0;
  // True once commit replaced a file that was there.
  virtual bool replaced() const = 0;
};

// True when path's file system renames, so that a copy is written beside it.
bool renamesInPlace(const std::string& path);
// The output of a copy to a /vsi path, as the file system allows.
std::unique_ptr<CopyOutput> vsiOutputFor(const std::string& path);

}  // namespace fitgdal
