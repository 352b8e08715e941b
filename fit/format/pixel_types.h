// The pixel-type table: index 0..8 in the order the host lists them.
#pragma once

#include <array>
#include <cstdint>

#include "kCommon.h"
#include "kpixel.h"

namespace fit {

struct PixelType {
  const char* name;        // as the host lists it
  int32_t bitsPerSample;   // width in the file
  int32_t hostType;        // host pixel-type code
  int32_t bytesPerSample;  // width in a pixel block, the host's width of hostType
};

// A row of the table; the width in memory is the host's for the type.
constexpr PixelType pixelTypeRow(const char* name, int32_t bits, int32_t hostType) {
  return PixelType{name, bits, hostType, static_cast<int32_t>(khost::sampleBytes(hostType))};
}

inline constexpr std::array<PixelType, 9> kPixelTypes{{
    pixelTypeRow("u1", 1, KPX_U1),
    pixelTypeRow("u8", 8, KPX_U8),
    pixelTypeRow("s8", 8, KPX_S8),
    pixelTypeRow("u16", 16, KPX_U16),
    pixelTypeRow("s16", 16, KPX_S16),
    pixelTypeRow("u32", 32, KPX_U32),
    pixelTypeRow("s32", 32, KPX_S32),
    pixelTypeRow("f32", 32, KPX_F32),
    pixelTypeRow("f64", 64, KPX_F64),
}};

// The row of index, or null when index is outside 0..8.
constexpr const PixelType* pixelTypeAt(int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(kPixelTypes.size()) ? &kPixelTypes[index]
                                                                        : nullptr;
}

// Index of the highest set bit of a header pixel-type word (0 for 0 and 1);
// a word of 512 or more, or negative, gives an index past the table.
constexpr int32_t pixelTypeIndexOfWord(int32_t word) {
  auto w = static_cast<uint32_t>(word);
  int32_t index = 0;
  while ((w >>= 1) != 0) ++index;
  return index;
}

}  // namespace fit
