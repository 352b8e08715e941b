// The pixel types fithost handles, by the names the plug-in lists: the one
// table of their sample widths in fithost.
#pragma once

#include <string_view>

namespace fithost {

enum class SampleKind { kUnsigned, kSigned, kFloat };

struct PixelType {
  const char* name;
  int bytes;     // one sample in a pixel block (u1 takes a byte)
  int fileBits;  // one sample in the file
  SampleKind kind;
};

// The row of a pixel-type name; null when fithost does not know it.
const PixelType* findPixelType(std::string_view name);
// Bytes of one sample in a pixel block for a pixel-type name; 0 when unknown.
int bytesPerSample(std::string_view name);

}  // namespace fithost
