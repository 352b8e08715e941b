// The fixture writer. It knows the file format from its own tables and
// arithmetic, so a geometry mistake in the reader cannot hide in both.
#include "support/fit_writer.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "format/pixel_types.h"

namespace fittest {
namespace {

using enum fittest::PixelTypeIndex;

// The stored width and kind of each type are the writer's own; the width in
// memory and the host code are the host's, from the one table of them.
struct TypeRow {
  int bits;
  bool isSigned;
  bool isFloat;
};

// Index 0..8: u1 u8 s8 u16 s16 u32 s32 f32 f64.
constexpr TypeRow kTypes[] = {
    {1, false, false},  {8, false, false}, {8, true, false},  {16, false, false}, {16, true, false},
    {32, false, false}, {32, true, false}, {32, false, true}, {64, false, true},
};

int32_t clampedIndex(int32_t index) { return std::clamp(index, 0, 8); }
const TypeRow& typeOf(int32_t index) { return kTypes[clampedIndex(index)]; }

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t across(const FitSpec& s) { return ceilDiv(s.width, s.tileWidth); }
int64_t down(const FitSpec& s) { return ceilDiv(s.height, s.tileHeight); }
int32_t interleaveOf(const FitSpec& s) { return s.channels == 1 ? kBsq : s.interleave; }

void putBE(std::vector<uint8_t>& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// The stored bit pattern of a sample, in the low bits.
uint64_t rawOf(int32_t pixelType, double v) {
  const TypeRow& t = typeOf(pixelType);
  if (t.isFloat) {
    if (t.bits == 32) return std::bit_cast<uint32_t>(static_cast<float>(v));
    return std::bit_cast<uint64_t>(v);
  }
  double lo = t.isSigned ? -std::ldexp(1.0, t.bits - 1) : 0.0;
  double hi = t.isSigned ? std::ldexp(1.0, t.bits - 1) - 1 : std::ldexp(1.0, t.bits) - 1;
  auto n = static_cast<int64_t>(std::clamp(std::round(v), lo, hi));
  uint64_t mask = t.bits == 64 ? ~0ull : ((1ull << t.bits) - 1);
  return static_cast<uint64_t>(n) & mask;
}

// A bit writer for one stored line; lines start on a byte boundary.
struct LineWriter {
  std::vector<uint8_t>& out;
  size_t start{};
  int64_t bit = 0;
  void put(uint64_t raw, int bits) {
    if (bits == 1) {
      if (raw & 1) out[start + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    } else {
      putBE(out, start + bit / 8, raw, bits / 8);
    }
    bit += bits;
  }
};

int64_t bspLine(const FitSpec& s, int64_t samplesPerLine) {
  return ceilDiv(samplesPerLine * typeOf(s.pixelType).bits, 8);
}

// Stored number of channel k of tile position p.
int64_t tileNumberOf(const FitSpec& s, int k, int64_t p) {
  if (interleaveOf(s) != kBsq) return p;
  int64_t g = s.tileChannels;
  return (k / g) * g * across(s) * down(s) + p * g + (k % g);
}

}  // namespace

int bytesPerSample(int32_t pixelType) {
  return fit::kPixelTypes[clampedIndex(pixelType)].bytesPerSample;
}
int hostPixelType(int32_t pixelType) { return fit::kPixelTypes[clampedIndex(pixelType)].hostType; }

int64_t storedTileBytes(const FitSpec& fitSpec) {
  switch (interleaveOf(fitSpec)) {
    case kBip:
      return bspLine(fitSpec, int64_t{fitSpec.tileWidth} * fitSpec.channels) * fitSpec.tileHeight;
    case kBil:
      return bspLine(fitSpec, fitSpec.tileWidth) * fitSpec.channels * fitSpec.tileHeight;
    default:
      return bspLine(fitSpec, fitSpec.tileWidth) * fitSpec.tileHeight;
  }
}

int64_t storedTileCount(const FitSpec& fitSpec) {
  int64_t positions = across(fitSpec) * down(fitSpec);
  if (interleaveOf(fitSpec) != kBsq) return positions;
  int64_t highest = 0;
  for (int k = 0; k < fitSpec.channels; ++k)
    highest = std::max(highest, tileNumberOf(fitSpec, k, positions - 1));
  return positions > 0 ? highest + 1 : 0;
}

double defaultPattern(int32_t pixelType, int k, int64_t x, int64_t y) {
  uint64_t h = static_cast<uint64_t>(k + 1) * 0x9E3779B97F4A7C15ull ^
               static_cast<uint64_t>(x) * 0xC2B2AE3D27D4EB4Full ^
               static_cast<uint64_t>(y + 7) * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  switch (pixelType) {
    case kU1:
      return static_cast<double>(h & 1);
    case kU8:
      return static_cast<double>(h & 0xFF);
    case kS8:
      return static_cast<double>(static_cast<int8_t>(h & 0xFF));
    case kU16:
      return static_cast<double>(h & 0xFFFF);
    case kS16:
      return static_cast<double>(static_cast<int16_t>(h & 0xFFFF));
    case kU32:
      return static_cast<double>(h & 0xFFFFFFFFu);
    case kS32:
      return static_cast<double>(static_cast<int32_t>(h & 0xFFFFFFFFu));
    case kF32:
      return (static_cast<double>(h % 65536) - 32768.0) * 0.25;
    default:
      return (static_cast<double>(h % 1000000) - 500000.0) / 16.0;
  }
}

FitImage makeImage(const FitSpec& fitSpec, const Pattern& pattern) {
  FitImage image;
  image.fitSpec = fitSpec;
  image.canvasWidth = across(fitSpec) * fitSpec.tileWidth;
  image.canvasHeight = down(fitSpec) * fitSpec.tileHeight;
  image.samples.resize(fitSpec.channels);
  for (int k = 0; k < fitSpec.channels; ++k) {
    auto& plane = image.samples[k];
    plane.resize(image.canvasWidth * image.canvasHeight);
    for (int64_t y = 0; y < image.canvasHeight; ++y)
      for (int64_t x = 0; x < image.canvasWidth; ++x) {
        double v = pattern ? pattern(k, x, y) : defaultPattern(fitSpec.pixelType, k, x, y);
        // Keep what the file can hold, so expectations match the stored value.
        uint64_t raw = rawOf(fitSpec.pixelType, v);
        const TypeRow& t = typeOf(fitSpec.pixelType);
        if (t.isFloat && t.bits == 32)
          v = std::bit_cast<float>(static_cast<uint32_t>(raw));
        else if (!t.isFloat)
          v = t.isSigned
                  ? static_cast<double>(static_cast<int64_t>(raw << (64 - t.bits)) >> (64 - t.bits))
                  : static_cast<double>(raw);
        plane[y * image.canvasWidth + x] = v;
      }
  }
  return image;
}

FitImage makeWrittenImage(const FitSpec& fitSpec) {
  const FitSpec& s = fitSpec;
  FitImage image = makeImage(s, [&s](int k, int64_t x, int64_t y) {
    return x < s.width && y < s.height ? defaultPattern(s.pixelType, k, x, y) : 0.0;
  });
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (int k = 0; k < s.channels; ++k)
    for (int64_t y = 0; y < s.height; ++y)
      for (int64_t x = 0; x < s.width; ++x) {
        low = std::min(low, image.at(k, x, y));
        high = std::max(high, image.at(k, x, y));
      }
  image.fitSpec.minimum = low;
  image.fitSpec.maximum = high;
  return image;
}

std::vector<uint8_t> headerBytes(const FitSpec& fitSpec) {
  std::vector<uint8_t> h(80, 0);
  h[0] = 'I';
  h[1] = 'T';
  h[2] = '0';
  h[3] = '2';
  auto put32 = [&](size_t at, int64_t v) { putBE(h, at, static_cast<uint32_t>(v), 4); };
  put32(4, fitSpec.width);
  put32(8, fitSpec.height);
  put32(12, 1);
  put32(16, fitSpec.channels);
  put32(20, int64_t{1} << fitSpec.pixelType);
  put32(24, fitSpec.interleave);
  put32(28, fitSpec.coordinateSpace);
  put32(32, fitSpec.colourModel);
  put32(36, fitSpec.tileWidth);
  put32(40, fitSpec.tileHeight);
  // The tile's depth, and its channels for every interleave: other readers
  // refuse a file without them.
  put32(44, 1);
  const int32_t interleave = interleaveOf(fitSpec);
  put32(48, interleave == kBip || interleave == kBil ? fitSpec.channels : fitSpec.tileChannels);
  putBE(h, 56, std::bit_cast<uint64_t>(fitSpec.minimum), 8);
  putBE(h, 64, std::bit_cast<uint64_t>(fitSpec.maximum), 8);
  put32(72, fitSpec.dataOffset);
  return h;
}

std::vector<uint8_t> encodeFile(const FitImage& image) {
  const FitSpec& s = image.fitSpec;
  const int bits = typeOf(s.pixelType).bits;
  const int64_t tileBytes = storedTileBytes(s);
  const int64_t tiles = storedTileCount(s);
  std::vector<uint8_t> out(std::max<int64_t>(80, s.dataOffset + tiles * tileBytes), 0);

  auto sampleRaw = [&](int k, int64_t x, int64_t y) {
    return rawOf(s.pixelType, image.at(k, x, y));
  };
  for (int64_t r = 0; r < down(s); ++r)
    for (int64_t c = 0; c < across(s); ++c) {
      const int64_t p = r * across(s) + c;
      const int64_t x0 = c * s.tileWidth, y0 = r * s.tileHeight;
      for (int k = 0; k < s.channels; ++k) {
        if (interleaveOf(s) == kBip && k > 0) break;  // BIP writes all channels at once
        const size_t tileStart = s.dataOffset + tileNumberOf(s, k, p) * tileBytes;
        for (int64_t i = 0; i < s.tileHeight; ++i) {
          switch (interleaveOf(s)) {
            case kBip: {
              LineWriter line{out, tileStart + i * bspLine(s, int64_t{s.tileWidth} * s.channels)};
              for (int64_t x = 0; x < s.tileWidth; ++x)
                for (int kk = 0; kk < s.channels; ++kk)
                  line.put(sampleRaw(kk, x0 + x, y0 + i), bits);
              break;
            }
            case kBil: {
              LineWriter line{out, tileStart + (i * s.channels + k) * bspLine(s, s.tileWidth)};
              for (int64_t x = 0; x < s.tileWidth; ++x)
                line.put(sampleRaw(k, x0 + x, y0 + i), bits);
              break;
            }
            default: {
              LineWriter line{out, tileStart + i * bspLine(s, s.tileWidth)};
              for (int64_t x = 0; x < s.tileWidth; ++x)
                line.put(sampleRaw(k, x0 + x, y0 + i), bits);
            }
          }
        }
      }
    }
  std::vector<uint8_t> header = headerBytes(s);
  std::copy(header.begin(), header.end(), out.begin());
  if (s.tilesPresent >= 0) {
    size_t keep = 80 + s.tilesPresent * tileBytes + s.extraBytes;
    if (keep < out.size()) out.resize(keep);
  }
  return out;
}

std::vector<uint8_t> fileOf(const FitSpec& fitSpec) { return encodeFile(makeImage(fitSpec)); }

void putWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool writeFit(const std::string& path, const FitImage& image) {
  return writeBytes(path, encodeFile(image));
}

namespace {

uint64_t getBE(const std::vector<uint8_t>& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | in[at + i];
  return value;
}

// The value of a stored bit pattern.
double valueOf(int32_t pixelType, uint64_t raw) {
  const TypeRow& t = typeOf(pixelType);
  if (t.isFloat)
    return t.bits == 32 ? std::bit_cast<float>(static_cast<uint32_t>(raw))
                        : std::bit_cast<double>(raw);
  if (!t.isSigned || t.bits == 1) return static_cast<double>(raw);
  return static_cast<double>(static_cast<int64_t>(raw << (64 - t.bits)) >> (64 - t.bits));
}

// The stored bit pattern of sample j of a line that begins at start.
uint64_t rawAt(const std::vector<uint8_t>& in, size_t start, int64_t j, int bits) {
  if (bits == 1) return in[start + j / 8] >> (7 - j % 8) & 1;
  return getBE(in, start + j * (bits / 8), bits / 8);
}

}  // namespace

bool decodeFile(const std::vector<uint8_t>& bytes, FitImage* image) {
  if (bytes.size() < 80) return false;
  auto word = [&](size_t at) { return static_cast<int32_t>(getBE(bytes, at, 4)); };
  FitSpec s;
  s.width = word(4);
  s.height = word(8);
  s.channels = word(16);
  s.pixelType = static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(word(20)))) - 1;
  s.interleave = word(24);
  s.coordinateSpace = word(28);
  s.colourModel = word(32);
  s.tileWidth = word(36);
  s.tileHeight = word(40);
  s.tileChannels = word(48);
  s.minimum = std::bit_cast<double>(getBE(bytes, 56, 8));
  s.maximum = std::bit_cast<double>(getBE(bytes, 64, 8));
  s.dataOffset = word(72);
  if (s.width < 1 || s.height < 1 || s.channels < 1 || s.pixelType < 0 || s.pixelType > 8 ||
      s.tileWidth < 1 || s.tileHeight < 1 || s.dataOffset < 80)
    return false;
  if (interleaveOf(s) == kBsq && s.tileChannels < 1) return false;
  const int64_t tileBytes = storedTileBytes(s);
  s.tilesPresent = (static_cast<int64_t>(bytes.size()) - 80) / tileBytes;
  const int bits = typeOf(s.pixelType).bits;
  *image = makeImage(s, [](int, int64_t, int64_t) { return 0.0; });
  for (int64_t r = 0; r < down(s); ++r)
    for (int64_t c = 0; c < across(s); ++c)
      for (int k = 0; k < s.channels; ++k) {
        const int64_t n = tileNumberOf(s, k, r * across(s) + c);
        const size_t tile = s.dataOffset + n * tileBytes;
        if (n >= s.tilesPresent || tile + tileBytes > bytes.size()) continue;
        for (int64_t i = 0; i < s.tileHeight; ++i)
          for (int64_t x = 0; x < s.tileWidth; ++x) {
            uint64_t raw = 0;
            switch (interleaveOf(s)) {
              case kBip:
                raw = rawAt(bytes, tile + i * bspLine(s, int64_t{s.tileWidth} * s.channels),
                            x * s.channels + k, bits);
                break;
              case kBil:
                raw = rawAt(bytes, tile + (i * s.channels + k) * bspLine(s, s.tileWidth), x, bits);
                break;
              default:
                raw = rawAt(bytes, tile + i * bspLine(s, s.tileWidth), x, bits);
            }
            image->samples[k][(r * s.tileHeight + i) * image->canvasWidth + c * s.tileWidth + x] =
                valueOf(s.pixelType, raw);
          }
      }
  return true;
}

std::vector<uint8_t> expectedBlock(const FitImage& image, int k, int r, int c) {
  const FitSpec& s = image.fitSpec;
  const size_t width = static_cast<size_t>(bytesPerSample(s.pixelType));
  std::vector<uint8_t> block(size_t{1} * s.tileWidth * s.tileHeight * width, 0);
  const int64_t p = int64_t{r} * across(s) + c;
  const int64_t kept =
      s.tilesPresent >= 0 ? s.tilesPresent + s.extraBytes / storedTileBytes(s) : storedTileCount(s);
  if (tileNumberOf(s, k, p) >= kept) return block;
  for (int64_t y = 0; y < s.tileHeight; ++y)
    for (int64_t x = 0; x < s.tileWidth; ++x) {
      uint64_t raw = rawOf(
          s.pixelType, image.at(k, c * int64_t{s.tileWidth} + x, r * int64_t{s.tileHeight} + y));
      std::memcpy(&block[(y * s.tileWidth + x) * width], &raw, width);  // little-endian host
    }
  return block;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fittest-XXXXXX").string();
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace fittest
