// The pixel types fithost handles, by the names the plug-in lists: a view of
// the plug-in's own pixel-type table, with the sample kind an image writer needs.
#pragma once

#include <cstdint>
#include <string_view>

namespace fithost {

enum class SampleKind { kUnsigned, kSigned, kFloat };

struct PixelType {
  const char* name;
  int32_t index;  // the pixel-type index, the row of the table
  int bytes;      // one sample in a pixel block (u1 takes a byte)
  int fileBits;   // one sample in the file
  SampleKind kind;
};

// The row of a pixel-type name; null when the table has none.
const PixelType* findPixelType(std::string_view name);
// Bytes of one sample in a pixel block for a pixel-type name; 0 when unknown.
int bytesPerSample(std::string_view name);

}  // namespace fithost
