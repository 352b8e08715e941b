#include "format/tile_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#ifdef __x86_64__
#include <immintrin.h>
#endif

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

// Pixel-interleaves C planes of samples of kSize bytes; C known at compile
// time lets the loop vectorise.
template <int64_t kSize, int64_t C>
void planesInterleaveOf(const uint8_t* const* planes, int64_t pixels, uint8_t* dst) {
  for (int64_t x = 0; x < pixels; ++x)
    for (int64_t k = 0; k < C; ++k)
      std::memcpy(dst + (x * C + k) * kSize, planes[k] + x * kSize, kSize);
}

#ifdef __x86_64__
// The byte of each of three 16-byte lanes of pixels that plane k's 16
// samples fill: pixel p / 3 for the bytes p of plane p % 3, none (0x80) for
// the others.
constexpr auto kThreeByteShuffles = [] {
  std::array<std::array<std::array<int8_t, 16>, 3>, 3> masks{};
  for (int lane = 0; lane < 3; ++lane)
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 16; ++i) {
        const int p = lane * 16 + i;
        masks[lane][k][i] = static_cast<int8_t>(p % 3 == k ? p / 3 : 0x80);
      }
  return masks;
}();

// Three planes of bytes interleaved 16 pixels at a time with byte shuffles
// (the compiler does not vectorise a store of three), the rest one by one.
[[gnu::target("ssse3")]] void threeBytePlanesInterleave(const uint8_t* const* planes,
                                                        int64_t pixels, uint8_t* dst) {
  int64_t x = 0;
  for (; x + 16 <= pixels; x += 16) {
    __m128i in[3];
    for (int k = 0; k < 3; ++k)
      in[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[k] + x));
    for (int64_t lane = 0; lane < 3; ++lane) {
      __m128i out = _mm_setzero_si128();
      for (int k = 0; k < 3; ++k) {
        const __m128i mask =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kThreeByteShuffles[lane][k].data()));
        out = _mm_or_si128(out, _mm_shuffle_epi8(in[k], mask));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * x + 16 * lane), out);
    }
  }
  planesInterleaveOf<1, 3>(
      std::array<const uint8_t*, 3>{planes[0] + x, planes[1] + x, planes[2] + x}.data(), pixels - x,
      dst + 3 * x);
}
#endif

template <int64_t kSize>
bool planesInterleaveSized(const uint8_t* const* planes, int64_t channels, int64_t pixels,
                           uint8_t* dst) {
  switch (channels) {
    case 2:
      return planesInterleaveOf<kSize, 2>(planes, pixels, dst), true;
    case 3:
#ifdef __x86_64__
      if (kSize == 1 && __builtin_cpu_supports("ssse3"))
        return threeBytePlanesInterleave(planes, pixels, dst), true;
#endif
      return planesInterleaveOf<kSize, 3>(planes, pixels, dst), true;
    case 4:
      return planesInterleaveOf<kSize, 4>(planes, pixels, dst), true;
    default:
      return false;
  }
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
  } else if (planes && line.channels <= 4 &&
             planesInterleaveSized<kSize>(
                 std::array<const uint8_t*, 4>{line.src, line.src + line.channelStride,
                                               line.src + 2 * line.channelStride,
                                               line.src + 3 * line.channelStride}
                     .data(),
                 line.channels, line.pixels, dst)) {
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
// are simple enough to vectorise.
template <class T>
[[gnu::always_inline]] inline void lineEncodeOf(const LineSource& line, uint8_t* dst,
                                                SampleRange* range) {
  const int64_t count = line.pixels * line.channels;
  lineLayOut<T>(line, dst);
  if constexpr (std::is_floating_point_v<T>)
    floatsCountAndSwap<T>(dst, count, range);
  else
    integersCountAndSwap<T>(dst, count, range);
}

// Each encoder is built twice, plainly and for AVX2 (whose byte shuffles and
// wider compares the swaps and counts vectorise into), and the processor picks.
template <class T>
void lineEncode(const LineSource& line, uint8_t* dst, SampleRange* range) {
  lineEncodeOf<T>(line, dst, range);
}
template <class T>
[[gnu::target("avx2")]] void lineEncodeAvx2(const LineSource& line, uint8_t* dst,
                                            SampleRange* range) {
  lineEncodeOf<T>(line, dst, range);
}

// 1-bit samples, eight to a byte, the first in the most significant bit; dst
// holds zeros on entry.
void bitLineEncode(const LineSource& line, uint8_t* dst, SampleRange* range) {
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
}

using LineEncoder = void (*)(const LineSource&, uint8_t*, SampleRange*);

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

// One channel's samples of a line into every slotStep-th slot of a stored
// line from slot first on, big-endian; the slots from pixels up to
// slotCount, past the image, become zeros.
template <class T>
void channelSlotsEncode(const LineSource& line, int64_t first, int64_t slotStep, int64_t slotCount,
                        uint8_t* dst, SampleRange* range) {
  using U = BitsOf<T>;
  constexpr int64_t kSize = sizeof(T);
  LineRange<T> seen;
  for (int64_t x = 0; x < slotCount; ++x) {
    U bits = 0;
    if (x < line.pixels) {
      T value;
      std::memcpy(&value, line.src + x * line.pixelStride, kSize);
      seen.add(value);
      std::memcpy(&bits, &value, kSize);
      bits = reversed(bits);
    }
    std::memcpy(dst + (first + x * slotStep) * kSize, &bits, kSize);
  }
  seen.into(range);
}

// The same for 1-bit samples: slot n is bit n of the line, the first in the
// most significant bit of byte 0.
void channelBitsEncode(const LineSource& line, int64_t first, int64_t slotStep, int64_t slotCount,
                       uint8_t* dst, SampleRange* range) {
  bool zero = false, one = false;
  for (int64_t x = 0; x < slotCount; ++x) {
    const bool set = x < line.pixels && line.src[x * line.pixelStride] != 0;
    if (x < line.pixels) (set ? one : zero) = true;
    const int64_t bit = first + x * slotStep;
    const auto mask = static_cast<uint8_t>(0x80u >> (bit & 7));
    dst[bit >> 3] = static_cast<uint8_t>(set ? dst[bit >> 3] | mask : dst[bit >> 3] & ~mask);
  }
  if (zero || one) range->merge({zero ? 0.0 : 1.0, one ? 1.0 : 0.0, true});
}

using ChannelEncoder = void (*)(const LineSource&, int64_t, int64_t, int64_t, uint8_t*,
                                SampleRange*);

ChannelEncoder channelEncoderOf(int32_t pixelTypeIndex) {
  constexpr ChannelEncoder kEncoders[] = {channelBitsEncode,           channelSlotsEncode<uint8_t>,
                                          channelSlotsEncode<int8_t>,  channelSlotsEncode<uint16_t>,
                                          channelSlotsEncode<int16_t>, channelSlotsEncode<uint32_t>,
                                          channelSlotsEncode<int32_t>, channelSlotsEncode<float>,
                                          channelSlotsEncode<double>};
  static_assert(std::size(kEncoders) == kPixelTypes.size());
  return pixelTypeAt(pixelTypeIndex) ? kEncoders[pixelTypeIndex] : nullptr;
}

// The range of count stored samples of a line, every step-th from slot first.
template <class T>
void storedSlotsRange(const uint8_t* line, int64_t first, int64_t count, int64_t step,
                      SampleRange* range) {
  using U = BitsOf<T>;
  constexpr int64_t kSize = sizeof(T);
  LineRange<T> seen;
  for (int64_t n = 0; n < count; ++n) {
    U bits;
    std::memcpy(&bits, line + (first + n * step) * kSize, kSize);
    bits = reversed(bits);
    T value;
    std::memcpy(&value, &bits, kSize);
    seen.add(value);
  }
  seen.into(range);
}

void storedBitsRange(const uint8_t* line, int64_t first, int64_t count, int64_t step,
                     SampleRange* range) {
  bool zero = false, one = false;
  for (int64_t n = 0; n < count; ++n) {
    const int64_t bit = first + n * step;
    ((line[bit >> 3] >> (7 - (bit & 7))) & 1 ? one : zero) = true;
  }
  if (zero || one) range->merge({zero ? 0.0 : 1.0, one ? 1.0 : 0.0, true});
}

using SlotsRange = void (*)(const uint8_t*, int64_t, int64_t, int64_t, SampleRange*);

SlotsRange slotsRangeOf(int32_t pixelTypeIndex) {
  constexpr SlotsRange kRanges[] = {storedBitsRange,           storedSlotsRange<uint8_t>,
                                    storedSlotsRange<int8_t>,  storedSlotsRange<uint16_t>,
                                    storedSlotsRange<int16_t>, storedSlotsRange<uint32_t>,
                                    storedSlotsRange<int32_t>, storedSlotsRange<float>,
                                    storedSlotsRange<double>};
  static_assert(std::size(kRanges) == kPixelTypes.size());
  return pixelTypeAt(pixelTypeIndex) ? kRanges[pixelTypeIndex] : nullptr;
}

// Pixels and rows of the image inside tile (r, c), 0 for a tile past it.
int64_t insideExtent(int64_t imageSize, int64_t tileIndex, int64_t tileSize) {
  return std::clamp<int64_t>(imageSize - tileIndex * tileSize, 0, tileSize);
}

}  // namespace

bool planesInterleave(const uint8_t* const* planes, int64_t channels, int64_t bytes, int64_t pixels,
                      uint8_t* destination) {
  switch (bytes) {
    case 1:
      return planesInterleaveSized<1>(planes, channels, pixels, destination);
    case 2:
      return planesInterleaveSized<2>(planes, channels, pixels, destination);
    case 4:
      return planesInterleaveSized<4>(planes, channels, pixels, destination);
    case 8:
      return planesInterleaveSized<8>(planes, channels, pixels, destination);
    default:
      return false;
  }
}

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
      // A line the encoder fills whole needs no zeros first.
      if (i >= rows || pixels < layout.tileWidth ||
          pixelTypeAt(layout.pixelTypeIndex)->bitsPerSample == 1)
        std::memset(dst, 0, static_cast<size_t>(lineBytes));
      if (i >= rows || pixels <= 0) continue;
      const int64_t channel = layout.interleave == kInterleaveBIL ? j : k;
      const uint8_t* src =
          tile.origin + i * tile.lineStride + (bip ? 0 : channel * tile.channelStride);
      encode({src, pixels, bip ? channels : 1, tile.pixelStride, tile.channelStride}, dst, range);
    }
  }
}

void storedChannelEncode(const FitLayout& layout, const SampleGrid& tile, int32_t k,
                         std::span<uint8_t> stored, SampleRange* range) {
  if (layout.interleave == kInterleaveBSQ) {
    // The encoder finds channel k a channel stride on; here it is at the origin.
    SampleGrid own = tile;
    own.channelStride = 0;
    return storedTileEncode(layout, own, k, stored, range);
  }
  const LineEncoder encode = lineEncoderOf(layout.pixelTypeIndex);
  const ChannelEncoder scatter = channelEncoderOf(layout.pixelTypeIndex);
  const int64_t lineBytes = storedLineBytes(layout);
  if (!encode || k < 0 || k >= layout.channelCount ||
      static_cast<int64_t>(stored.size()) != storedTileBytes(layout))
    return;
  const int64_t pixels = std::clamp<int64_t>(tile.width, 0, layout.tileWidth);
  const int64_t rows = std::clamp<int64_t>(tile.height, 0, layout.tileHeight);
  const int64_t channels = layout.channelCount;
  for (int64_t i = 0; i < layout.tileHeight; ++i) {
    const LineSource line{tile.origin + i * tile.lineStride, i < rows ? pixels : 0, 1,
                          tile.pixelStride, tile.channelStride};
    if (layout.interleave == kInterleaveBIL) {
      // Channel k's line of the row is its own: encoded whole, as a BSQ line.
      uint8_t* dst = stored.data() + (i * channels + k) * lineBytes;
      std::memset(dst, 0, static_cast<size_t>(lineBytes));
      if (line.pixels > 0) encode(line, dst, range);
    } else {
      scatter(line, k, channels, layout.tileWidth, stored.data() + i * lineBytes, range);
    }
  }
}

SampleRange storedTileRange(const FitLayout& layout, int32_t r, int32_t c, int32_t k,
                            std::span<const uint8_t> stored) {
  SampleRange range;
  const SlotsRange scan = slotsRangeOf(layout.pixelTypeIndex);
  const int64_t lineBytes = storedLineBytes(layout);
  const int64_t channels = layout.channelCount;
  if (!scan || k < kAllChannels || k >= channels ||
      static_cast<int64_t>(stored.size()) != storedTileBytes(layout))
    return range;
  const int64_t pixels = insideExtent(layout.width, c, layout.tileWidth);
  const int64_t rows = insideExtent(layout.height, r, layout.tileHeight);
  const bool all = k == kAllChannels;
  for (int64_t i = 0; i < rows; ++i) {
    switch (layout.interleave) {
      case kInterleaveBIP: {
        const uint8_t* line = stored.data() + i * lineBytes;
        if (all)
          scan(line, 0, pixels * channels, 1, &range);
        else
          scan(line, k, pixels, channels, &range);
        break;
      }
      case kInterleaveBIL:
        for (int64_t j = all ? 0 : k; j < (all ? channels : k + 1); ++j)
          scan(stored.data() + (i * channels + j) * lineBytes, 0, pixels, 1, &range);
        break;
      default:
        scan(stored.data() + i * lineBytes, 0, pixels, 1, &range);
    }
  }
  return range;
}

}  // namespace fit
