// The pixel types fithost handles, by the names the plug-in lists: a view of
// the plug-in's own pixel-type table, with the sample kind an image writer needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/statistics.h"

namespace fithost {

using fit::host::SampleKind;

// How the samples of one pixel type are held, in blocks and in the file.
struct SampleFormat {
  const char* name;
  int32_t index;  // the pixel-type index, the row of the table
  int bytes;      // one sample in a pixel block (u1 takes a byte)
  int fileBits;   // one sample in the file
  SampleKind kind;
  // The kind and width the host library's statistics count.
  fit::host::SampleType sampleType() const { return {kind, bytes}; }
};

// The row of a pixel-type name; null when the table has none.
const SampleFormat* findSampleFormat(std::string_view name);
// Bytes of one sample in a pixel block for a pixel-type name; 0 when unknown.
int bytesPerSample(std::string_view name);
// The name names gives a pixel-type index (the plug-in's list, in its
// order), or "#n" when the list has none for it.
std::string pixelTypeName(const std::vector<std::string>& names, int32_t index);

}  // namespace fithost
