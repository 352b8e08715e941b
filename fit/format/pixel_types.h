// The pixel-type table: index 0..8 in the order the host lists them.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>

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

// The sample of each row of kPixelTypes in a pixel block, in table order
// ("u1" widened to one byte).
using PixelTypeSamples =
    std::tuple<uint8_t, uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, double>;

// Row I of the pixel-type table and its sample type, as pixelTypeVisit hands it over.
template <size_t I>
struct PixelTypeRow {
  using Sample = std::tuple_element_t<I, PixelTypeSamples>;
  static constexpr const PixelType& row = kPixelTypes[I];
};

static_assert(
    [] {
      return []<size_t... I>(std::index_sequence<I...>) {
        return std::tuple_size_v<PixelTypeSamples> == kPixelTypes.size() &&
               ((sizeof(typename PixelTypeRow<I>::Sample) ==
                 static_cast<size_t>(kPixelTypes[I].bytesPerSample)) &&
                ...);
      }
      (std::make_index_sequence<kPixelTypes.size()>{});
    }(),
    "each row's sample type has the row's width in memory");

// Calls visit(PixelTypeRow<I>{}) for the first row I whose host type is
// hostType and returns true; false, calling nothing, when no row has it.
template <class Visit>
bool pixelTypeVisit(int32_t hostType, Visit&& visit) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return ((kPixelTypes[I].hostType == hostType && (visit(PixelTypeRow<I>{}), true)) || ...);
  }
  (std::make_index_sequence<kPixelTypes.size()>{});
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
