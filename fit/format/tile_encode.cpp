#include "format/tile_encode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "format/geometry.h"
#include "format/pixel_types.h"

namespace fit {
namespace {

// The unsigned integer of a sample's width, which carries its bit pattern.
template <class T>
using BitsOf =
    std::conditional_t<sizeof(T) == 1, uint8_t,
                       std::conditional_t<sizeof(T) == 2, uint16_t,
                                          std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

// The bit pattern of value with its bytes reversed.
template <class U>
constexpr U reversed(U value) {
  if constexpr (sizeof(U) == 1) return value;
  if constexpr (sizeof(U) == 2) return __builtin_bswap16(value);
  if constexpr (sizeof(U) == 4) return __builtin_bswap32(value);
  if constexpr (sizeof(U) == 8) return __builtin_bswap64(value);
}

// Range of one line in the sample's own type; the comparisons skip NaN.
template <class T>
struct LineRange {
  T low = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                               : std::numeric_limits<T>::max();
  T high = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                : std::numeric_limits<T>::lowest();
  void add(T v) {
    low = v < low ? v : low;
    high = v > high ? v : high;
  }
  void into(SampleRange* range) const {
    if (!(low <= high)) return;
    range->merge({static_cast<double>(low), static_cast<double>(high), true});
  }
};

// One stored line: pixels x channels samples, pixel by pixel, taken by the
// grid's strides from src and written big-endian to dst.
struct LineSource {
  const uint8_t* src;
  int64_t pixels;
  int64_t channels;
  int64_t pixelStride;
  int64_t channelStride;
};

// Pixel-interleaves C planes of samples of kSize bytes, channelStride apart;
// C known at compile time lets the loop vectorise.
template <int64_t kSize, int64_t C>
void planesInterleave(const uint8_t* src, int64_t channelStride, int64_t pixels, uint8_t* dst) {
  for (int64_t x = 0; x < pixels; ++x)
    for (int64_t k = 0; k < C; ++k)
      std::memcpy(dst + (x * C + k) * kSize, src + k * channelStride + x * kSize, kSize);
}

// Lays the line's samples out in stored order in dst, in the machine's byte order.
template <class T>
[[gnu::always_inline]] inline void lineLayOut(const LineSource& line, uint8_t* dst) {
  constexpr int64_t kSize = sizeof(T);
  const int64_t count = line.pixels * line.channels;
  const bool contiguous =
      line.channels == 1 ? line.pixelStride == kSize
                         : line.channelStride == kSize && line.pixelStride == line.channels * kSize;
  const bool planes = line.pixelStride == kSize;
  if (contiguous) {
    std::memcpy(dst, line.src, static_cast<size_t>(count * kSize));
  } else if (planes && line.channels == 3) {
    planesInterleave<kSize, 3>(line.src, line.channelStride, line.pixels, dst);
  } else if (planes && line.channels == 4) {
    planesInterleave<kSize, 4>(line.src, line.channelStride, line.pixels, dst);
  } else {
    const int64_t step = line.channels * kSize;
    for (int64_t k = 0; k < line.channels; ++k) {
      const uint8_t* from = line.src + k * line.channelStride;
      uint8_t* to = dst + k * kSize;
      for (int64_t x = 0; x < line.pixels; ++x)
        std::memcpy(to + x * step, from + x * line.pixelStride, kSize);
    }
  }
}

// Counts the range of count integers laid out at dst and swaps them to big-endian.
template <class T>
[[gnu::always_inline]] inline void integersCountAndSwap(uint8_t* dst, int64_t count,
                                                        SampleRange* range) {
  using U = BitsOf<T>;
  constexpr int64_t kSize = sizeof(T);
  LineRange<T> seen;
  for (int64_t j = 0; j < count; ++j) {
    T value;
    std::memcpy(&value, dst + j * kSize, kSize);
    seen.add(value);
    if constexpr (kSize > 1) {
      U bits;
      std::memcpy(&bits, &value, kSize);
      bits = reversed(bits);
      std::memcpy(dst + j * kSize, &bits, kSize);
    }
  }
  seen.into(range);
}

// A float's bit pattern as a signed integer of the same order (a negative
// number's magnitude bits flipped), and back: integer comparisons vectorise
// where those of floats, which must skip NaN, do not.
template <class U>
constexpr std::make_signed_t<U> orderKey(U bits) {
  using S = std::make_signed_t<U>;
  constexpr int kTop = sizeof(U) * 8 - 1;
  return static_cast<S>(bits ^ (static_cast<U>(static_cast<S>(bits) >> kTop) >> 1));
}
template <class U>
constexpr U bitsOfKey(std::make_signed_t<U> key) {
  return static_cast<U>(orderKey(static_cast<U>(key)));
}

// Counts the range of count floats laid out at dst, NaN left out, and swaps
// them to big-endian. The keys order -0 below +0, where the comparisons of
// the samples keep whichever zero came first; a line whose bound is a zero
// and that holds both is counted again by comparisons, so that every line
// gets the same bounds, bit for bit, as a count in sample order.
template <class T>
[[gnu::always_inline]] inline void floatsCountAndSwap(uint8_t* dst, int64_t count,
                                                      SampleRange* range) {
  using U = BitsOf<T>;
  using S = std::make_signed_t<U>;
  constexpr int64_t kSize = sizeof(T);
  constexpr U kSign = ~(~U{0} >> 1);
  constexpr U kInfinity = std::bit_cast<U>(std::numeric_limits<T>::infinity());
  // The keys of two NaN patterns, never a number's: what a NaN counts as.
  constexpr S kNone = std::numeric_limits<S>::max(), kNoneBelow = std::numeric_limits<S>::min();
  S low = kNone, high = kNoneBelow;
  U plusZero = 0, minusZero = 0;
  for (int64_t j = 0; j < count; ++j) {
    U bits;
    std::memcpy(&bits, dst + j * kSize, kSize);
    const S key = orderKey(bits);
    // All ones for a NaN: masks, not a choice, keep the loop vectorised.
    const S nan = -static_cast<S>((bits & ~kSign) > kInfinity);
    low = std::min(low, (key & ~nan) | (nan & kNone));
    high = std::max(high, (key & ~nan) | (nan & kNoneBelow));
    plusZero |= static_cast<U>(bits == 0);
    minusZero |= static_cast<U>(bits == kSign);
    bits = reversed(bits);
    std::memcpy(dst + j * kSize, &bits, kSize);
  }
  if (low == kNone) return;  // nothing but NaN, or nothing
  const auto isZero = [](S key) { return key == 0 || key == -1; };
  if (plusZero && minusZero && (isZero(low) || isZero(high))) {
    LineRange<T> seen;
    for (int64_t j = 0; j < count; ++j) {
      U bits;
      std::memcpy(&bits, dst + j * kSize, kSize);
      seen.add(std::bit_cast<T>(reversed(bits)));
    }
    seen.into(range);
    return;
  }
  range->merge({static_cast<double>(std::bit_cast<T>(bitsOfKey<U>(low))),
                static_cast<double>(std::bit_cast<T>(bitsOfKey<U>(high))), true});
}

// The samples are first laid out in stored order in dst, in the machine's
// byte order, then counted and swapped in one pass over the line: both loops
// are simple enough to vectorise. Returns the bytes written.
template <class T>
[[gnu::always_inline]] inline int64_t lineEncodeOf(const LineSource& line, uint8_t* dst,
                                                   SampleRange* range) {
  const int64_t count = line.pixels * line.channels;
  lineLayOut<T>(line, dst);
  if constexpr (std::is_floating_point_v<T>)
    floatsCountAndSwap<T>(dst, count, range);
  else
    integersCountAndSwap<T>(dst, count, range);
  return count * static_cast<int64_t>(sizeof(T));
}

// Each encoder is built twice, plainly and for AVX2 (whose byte shuffles and
// wider compares the swaps and counts vectorise into), and the processor picks.
template <class T>
int64_t lineEncode(const LineSource& line, uint8_t* dst, SampleRange* range) {
  return lineEncodeOf<T>(line, dst, range);
}
template <class T>
[[gnu::target("avx2")]] int64_t lineEncodeAvx2(const LineSource& line, uint8_t* dst,
                                               SampleRange* range) {
  return lineEncodeOf<T>(line, dst, range);
}

// 1-bit samples, eight to a byte, the first in the most significant bit.
// Returns the bytes written.
int64_t bitLineEncode(const LineSource& line, uint8_t* dst, SampleRange* range) {
  const int64_t bytes = (line.pixels * line.channels + 7) / 8;
  std::memset(dst, 0, static_cast<size_t>(bytes));
  bool zero = false, one = false;
  int64_t bit = 0;
  for (int64_t x = 0; x < line.pixels; ++x) {
    const uint8_t* pixel = line.src + x * line.pixelStride;
    for (int64_t k = 0; k < line.channels; ++k, ++bit) {
      if (pixel[k * line.channelStride] != 0) {
        dst[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
        one = true;
      } else {
        zero = true;
      }
    }
  }
  if (zero || one) range->merge({zero ? 0.0 : 1.0, one ? 1.0 : 0.0, true});
  return bytes;
}

using LineEncoder = int64_t (*)(const LineSource&, uint8_t*, SampleRange*);

// The line encoder of a pixel-type index, in the table's order, for this processor.
LineEncoder lineEncoderOf(int32_t pixelTypeIndex) {
  constexpr LineEncoder kEncoders[2][9] = {
      {bitLineEncode, lineEncode<uint8_t>, lineEncode<int8_t>, lineEncode<uint16_t>,
       lineEncode<int16_t>, lineEncode<uint32_t>, lineEncode<int32_t>, lineEncode<float>,
       lineEncode<double>},
      {bitLineEncode, lineEncodeAvx2<uint8_t>, lineEncodeAvx2<int8_t>, lineEncodeAvx2<uint16_t>,
       lineEncodeAvx2<int16_t>, lineEncodeAvx2<uint32_t>, lineEncodeAvx2<int32_t>,
       lineEncodeAvx2<float>, lineEncodeAvx2<double>}};
  static_assert(std::size(kEncoders[0]) == kPixelTypes.size());
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return pixelTypeAt(pixelTypeIndex) ? kEncoders[avx2 ? 1 : 0][pixelTypeIndex] : nullptr;
}

}  // namespace

SampleGrid gridShifted(const SampleGrid& grid, int64_t x, int64_t y) {
  SampleGrid out = grid;
  out.origin = grid.origin + x * grid.pixelStride + y * grid.lineStride;
  out.width = std::max<int64_t>(grid.width - x, 0);
  out.height = std::max<int64_t>(grid.height - y, 0);
  return out;
}

void SampleRange::merge(const SampleRange& other) {
  if (!other.seen) return;
  minimum = seen ? std::min(minimum, other.minimum) : other.minimum;
  maximum = seen ? std::max(maximum, other.maximum) : other.maximum;
  seen = true;
}

void storedTileEncode(const FitLayout& layout, const SampleGrid& tile, int32_t k,
                      std::span<uint8_t> out, SampleRange* range) {
  const LineEncoder encode = lineEncoderOf(layout.pixelTypeIndex);
  const int64_t lineBytes = storedLineBytes(layout);
  if (!encode || static_cast<int64_t>(out.size()) != storedTileBytes(layout)) return;
  const int64_t pixels = std::min<int64_t>(tile.width, layout.tileWidth);
  const int64_t rows = std::min<int64_t>(tile.height, layout.tileHeight);
  const int64_t channels = layout.channelCount;
  const bool bip = layout.interleave == kInterleaveBIP;
  // Stored lines in file order, each with the channels it holds.
  const int64_t linesPerRow = layout.interleave == kInterleaveBIL ? channels : 1;
  uint8_t* dst = out.data();
  for (int64_t i = 0; i < layout.tileHeight; ++i) {
    for (int64_t j = 0; j < linesPerRow; ++j, dst += lineBytes) {
      int64_t written = 0;
      if (i < rows && pixels > 0) {
        const int64_t channel = layout.interleave == kInterleaveBIL ? j : k;
        const uint8_t* src =
            tile.origin + i * tile.lineStride + (bip ? 0 : channel * tile.channelStride);
        written = encode({src, pixels, bip ? channels : 1, tile.pixelStride, tile.channelStride},
                         dst, range);
      }
      // Only what lies past the image is zeroed: the rest was just written.
      std::memset(dst + written, 0, static_cast<size_t>(lineBytes - written));
    }
  }
}

}  // namespace fit
