// PNG files fithost writes through libpng, from pixel-interleaved lines, top
// to bottom.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output/image_sink.h"

namespace fithost {

// A PNG of width x height pixels of samples samples of depth bits (1, 8 or
// 16); with alpha the last sample is the alpha channel.
struct PngShape {
  int64_t width = 0;
  int64_t height = 0;
  int samples = 1;
  int depth = 8;
  bool alpha = false;
};

// Opens path for writing shape as a PNG, at a fast zlib level with adaptive
// filters; a Failure when PNG cannot hold it or the file cannot be started,
// with nothing left open. Messages call the file name.
std::unique_ptr<ImageSink> openPng(const std::string& path, const std::string& name,
                                   const PngShape& shape);

}  // namespace fithost
