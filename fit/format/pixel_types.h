// The pixel-type table: index 0..8 in the order the host lists them.
#pragma once

#include <array>
#include <cstdint>

namespace fit {

struct PixelType {
  const char* name;        // as the host lists it
  int32_t bitsPerSample;   // width in the file
  int32_t bytesPerSample;  // width in a pixel block
  int32_t hostType;        // host pixel-type code
};

inline constexpr std::array<PixelType, 9> kPixelTypes{{
    {"u1", 1, 1, 0},
    {"u8", 8, 1, 3},
    {"s8", 8, 1, 4},
    {"u16", 16, 2, 5},
    {"s16", 16, 2, 6},
    {"u32", 32, 4, 7},
    {"s32", 32, 4, 8},
    {"f32", 32, 4, 9},
    {"f64", 64, 8, 10},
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
