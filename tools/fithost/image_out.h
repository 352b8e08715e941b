// Image files fithost writes: TIFF through libtiff, PNG through libpng. Both
// take the image as pixel-interleaved lines, top to bottom.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace fithost {

// What is written: width x height pixels of samples samples each, of the
// pixel type named (u1 is written as 8-bit 0/1).
struct ImageShape {
  int64_t width = 0;
  int64_t height = 0;
  int samples = 1;
  std::string pixelType;
  bool rgb = false;  // the first three samples are red, green and blue
};

class ImageSink {
 public:
  virtual ~ImageSink() = default;
  // Appends rows lines of width x samples samples, native byte order.
  virtual void writeLines(const uint8_t* lines, int64_t rows) = 0;
  // Completes the file; a Failure when it cannot be written.
  virtual void finish() = 0;
};

// True when the name ends in .tif/.tiff or .png (any case).
bool isTiffName(const std::string& path);
bool isPngName(const std::string& path);

// Opens path for writing shape as a TIFF; a Failure when libtiff refuses.
// Messages call the file name (the output it will become).
std::unique_ptr<ImageSink> openTiff(const std::string& path, const std::string& name,
                                    const ImageShape& shape);
// Opens path for writing shape as a PNG; a Failure that suggests TIFF for a
// pixel type or sample count PNG cannot hold. Messages call the file name.
std::unique_ptr<ImageSink> openPng(const std::string& path, const std::string& name,
                                   const ImageShape& shape);

}  // namespace fithost
