// What every image writer of fithost is: lines in, a finished file out.
#pragma once

#include <cstdint>
#include <string>

#include "base/failure.h"

namespace fithost {

class ImageSink {
 public:
  virtual ~ImageSink() = default;
  // Appends rows lines of width x samples samples, native byte order (for a
  // 1-bit PNG one byte, 0 or 1, per sample).
  virtual void writeLines(const uint8_t* lines, int64_t rows) = 0;
  // Completes the file; a Failure when it cannot be written.
  virtual void finish() = 0;
};

// The Failure "writing name failed", with the reason errno names when it is set.
Failure writeFailure(const std::string& name);

}  // namespace fithost
