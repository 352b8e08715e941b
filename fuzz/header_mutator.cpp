// The mutator of both fuzz targets. An input is a FIT file followed by the
// harness's control byte. Byte-level mutation rarely turns a header the
// decoder accepts into one that differs from it in exactly one field, so this
// mutator changes the header field by field, as big-endian integers and
// doubles of their own widths, with values at the limits the decoder checks.
// The tiles behind the header are mutated as bytes by libFuzzer's own
// mutations. The limits are never written down here: they are found by
// asking the header decoder, the colour-model table and the transform which
// values they accept.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "format/colour_models.h"
#include "format/geometry.h"
#include "format/header.h"
#include "format/layout.h"
#include "format/pixel_types.h"
#include "georef/transform.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using fit::HeaderBytes;
namespace header = fit::header;

// What a header field holds, which fixes its width in the file.
enum class Kind { text, word, real };

struct Field {
  const char* name;
  int offset;
  Kind kind;
};

// Every header field the decoder reads, by its offset in fit/format.
constexpr std::array<Field, 16> kFields{{
    {"magic", header::kMagic, Kind::text},
    {"version", header::kVersion, Kind::text},
    {"width", header::kWidth, Kind::word},
    {"height", header::kHeight, Kind::word},
    {"depth", header::kDepth, Kind::word},
    {"channel count", header::kChannels, Kind::word},
    {"pixel-type word", header::kPixelType, Kind::word},
    {"interleave", header::kInterleave, Kind::word},
    {"coordinate space", header::kCoordinateSpace, Kind::word},
    {"colour model", header::kColourModel, Kind::word},
    {"tile width", header::kTileWidth, Kind::word},
    {"tile height", header::kTileHeight, Kind::word},
    {"tile channel count", header::kTileChannels, Kind::word},
    {"minimum", header::kMinimum, Kind::real},
    {"maximum", header::kMaximum, Kind::real},
    {"data offset", header::kDataOffset, Kind::word},
}};

constexpr int widthOf(Kind kind) { return kind == Kind::text ? 2 : kind == Kind::word ? 4 : 8; }

constexpr int64_t kWordMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kWordMax = std::numeric_limits<int32_t>::max();
// An input is the file and one control byte; its header is the file's first bytes.
constexpr size_t kControlBytes = 1;
constexpr size_t kHeaderInput = header::kSize + kControlBytes;

using Random = std::minstd_rand;

size_t below(Random& random, size_t n) { return n == 0 ? 0 : random() % n; }
bool chance(Random& random, unsigned percent) { return random() % 100 < percent; }
template <class T>
T pick(Random& random, std::span<const T> values) {
  return values[below(random, values.size())];
}

uint64_t readBig(const uint8_t* at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

void writeBig(uint8_t* at, int width, uint64_t value) {
  for (int i = width - 1; i >= 0; --i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

int32_t wordOf(const HeaderBytes& bytes, int offset) {
  return static_cast<int32_t>(readBig(bytes.data() + offset, 4));
}

void putWord(HeaderBytes& bytes, int offset, int64_t value) {
  writeBig(bytes.data() + offset, 4, static_cast<uint32_t>(value));
}

// The decoded layout of a header, or false when the decoder refuses it.
bool decodes(const HeaderBytes& bytes, fit::FitLayout* layout) {
  *layout = fit::layoutDefaults();
  KErrReport* report = nullptr;
  fit::headerDecode(bytes, layout, &report);
  if (!report) return true;
  kerr_DeleteErrorReportEx(&report);
  return false;
}

bool decodes(const HeaderBytes& bytes) {
  fit::FitLayout layout{};
  return decodes(bytes, &layout);
}

// A pair of neighbouring values between from and to where accepts changes its
// answer, found by bisection; false when both ends get the same answer.
template <class Accepts>
bool transition(Accepts accepts, int64_t from, int64_t to, int64_t* before, int64_t* after) {
  const bool start = accepts(from);
  if (accepts(to) == start) return false;
  while (to - from > 1 || from - to > 1) {
    const int64_t middle = from + (to - from) / 2;
    (accepts(middle) == start ? from : to) = middle;
  }
  *before = from;
  *after = to;
  return true;
}

// One side of a limit of accepts, seen from the current value: the last
// value on the current side or the first beyond it.
template <class Accepts>
bool valueAtLimit(Random& random, Accepts accepts, int64_t current, int64_t* out) {
  constexpr int64_t kEnds[] = {kWordMin, 0, kWordMax};
  int64_t before, after;
  if (!transition(accepts, current, pick<int64_t>(random, kEnds), &before, &after)) return false;
  *out = chance(random, 50) ? before : after;
  return true;
}

// Values at the edges of 32-bit arithmetic and near the current value.
int64_t edgeWord(Random& random, int64_t current) {
  constexpr int64_t kEdges[] = {0, 1, -1, 2, kWordMax, kWordMin, kWordMax - 1, kWordMin + 1};
  switch (below(random, 5)) {
    case 0:
      return pick<int64_t>(random, kEdges);
    case 1: {  // a power of two, or one off it
      const int64_t power = int64_t{1} << below(random, 31);
      return power + static_cast<int64_t>(below(random, 3)) - 1;
    }
    case 2:  // a small step
      return current + static_cast<int64_t>(below(random, 33)) - 16;
    case 3:
      return chance(random, 50) ? current * 2 : current / 2;
    default:
      return current ^ (int64_t{1} << below(random, 32));
  }
}

// Values the format knows for a field: its codes, the channel counts of the
// current colour model, tile boundaries, the end of the header.
bool knownWord(Random& random, const Field& field, const HeaderBytes& bytes, size_t fileSize,
               int64_t* out) {
  const int offset = field.offset;
  if (offset == header::kPixelType) {
    // One bit per row of the table, up to the first bit past it, or a second
    // bit below the highest.
    const size_t index = below(random, fit::kPixelTypes.size() + 1);
    *out = (int64_t{1} << index) | (chance(random, 25) ? 1 : 0);
    return true;
  }
  if (offset == header::kInterleave) {
    constexpr int64_t kCodes[] = {fit::kInterleaveBIP, fit::kInterleaveBIL, fit::kInterleaveBSQ};
    *out = pick<int64_t>(random, kCodes) + (chance(random, 25) ? 1 : 0);
    return true;
  }
  const auto models = fit::colourModelTable();
  if (offset == header::kColourModel) {
    *out = models[below(random, models.size())].code + (chance(random, 20) ? 1 : 0);
    return true;
  }
  if (offset == header::kTileChannels && chance(random, 50)) {  // all channels or one less
    *out = wordOf(bytes, header::kChannels) - static_cast<int64_t>(below(random, 2));
    return true;
  }
  if (offset == header::kChannels || offset == header::kTileChannels) {
    const fit::ColourModel* model = fit::colourModelOf(wordOf(bytes, header::kColourModel));
    if (!model) model = &models[below(random, models.size())];
    const int64_t count = chance(random, 50) ? model->minChannels : model->maxChannels;
    *out = count + static_cast<int64_t>(below(random, 3)) - 1;
    return true;
  }
  if (offset == header::kTileWidth || offset == header::kTileHeight) {
    constexpr int64_t kSizes[] = {fit::kDefaultTileSize, fit::kWindowMinimumRows};
    *out = pick<int64_t>(random, kSizes) + static_cast<int64_t>(below(random, 3)) - 1;
    return true;
  }
  if (offset == header::kDataOffset) {
    fit::FitLayout layout{};
    const int64_t tile = decodes(bytes, &layout) ? layout.bytesPerTile : 0;
    const int64_t ends[] = {header::kSize, static_cast<int64_t>(fileSize),
                            static_cast<int64_t>(fileSize) - tile};
    *out = pick<int64_t>(random, ends) + static_cast<int64_t>(below(random, 3)) - 1;
    return true;
  }
  return false;
}

// The coordinate spaces that have a transform, as the transform itself says.
bool transformAccepts(int64_t space) {
  fit::Coefficients coefficients;
  return fit::transformCoefficients(static_cast<int32_t>(space), 1, 1, &coefficients);
}

int64_t newWord(Random& random, const Field& field, const HeaderBytes& bytes, size_t fileSize) {
  const int64_t current = wordOf(bytes, field.offset);
  int64_t value = 0;
  switch (below(random, 4)) {
    case 0: {  // a limit of the header decoder
      HeaderBytes trial = bytes;
      auto accepts = [&](int64_t v) {
        putWord(trial, field.offset, v);
        return decodes(trial);
      };
      if (valueAtLimit(random, accepts, current, &value)) return value;
      break;
    }
    case 1:
      if (field.offset == header::kCoordinateSpace &&
          valueAtLimit(random, transformAccepts, current, &value))
        return value;
      if (knownWord(random, field, bytes, fileSize, &value)) return value;
      break;
    default:
      break;
  }
  return edgeWord(random, current);
}

double newReal(Random& random, double current) {
  constexpr double kReals[] = {0.0,
                               1.0,
                               -1.0,
                               255.0,
                               65535.0,
                               4294967295.0,
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest(),
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
  switch (below(random, 3)) {
    case 0:
      return pick<double>(random, kReals);
    case 1:
      return std::ldexp(1.0, static_cast<int>(below(random, 64))) - 1.0;
    default:
      return chance(random, 50) ? -current : current * 2.0 + 1.0;
  }
}

// The field to change: the identifying texts seldom, so that most inputs
// still reach the decoder with a version it accepts.
const Field& pickField(Random& random) {
  if (chance(random, 3)) return kFields[below(random, 2)];
  return kFields[2 + below(random, kFields.size() - 2)];
}

void mutateField(Random& random, HeaderBytes& bytes, size_t fileSize) {
  const Field& field = pickField(random);
  uint8_t* at = bytes.data() + field.offset;
  const int width = widthOf(field.kind);
  switch (field.kind) {
    case Kind::text:
      at[below(random, 2)] ^= static_cast<uint8_t>(1 + below(random, 255));
      break;
    case Kind::word:
      writeBig(at, width, static_cast<uint32_t>(newWord(random, field, bytes, fileSize)));
      break;
    case Kind::real: {
      const uint64_t bits = readBig(at, width);
      double current;
      std::memcpy(&current, &bits, sizeof current);
      const double value = newReal(random, current);
      uint64_t out;
      std::memcpy(&out, &value, sizeof out);
      writeBig(at, width, out);
      break;
    }
  }
}

// Puts the magic and version back, as identification and decoding expect.
void restoreTexts(uint8_t* data, size_t size) {
  if (size < header::kVersion + 2) return;
  // Two bytes each, without the texts' terminating nulls.
  std::copy_n(header::kMagicText, 2, data + header::kMagic);
  std::copy_n(header::kVersionText, 2, data + header::kVersion);
}

// A file length next to the end of the header or of the bytes an open reads,
// or at a tile boundary of the decoded header; one byte either side of it.
// -1 when the header is refused.
int64_t boundaryLength(Random& random, const HeaderBytes& bytes) {
  const int64_t step = static_cast<int64_t>(below(random, 3)) - 1;
  if (chance(random, 30)) {
    constexpr int64_t kEnds[] = {header::kReadSize, header::kSize};
    return pick<int64_t>(random, kEnds) + step;
  }
  fit::FitLayout layout{};
  if (!decodes(bytes, &layout) || layout.bytesPerTile <= 0) return -1;
  const int64_t total = layout.totalTiles;
  const int64_t counts[] = {0, 1, total - 1, total, static_cast<int64_t>(below(random, total + 1))};
  const int64_t bases[] = {layout.dataOffset, header::kSize};
  return pick<int64_t>(random, bases) + pick<int64_t>(random, counts) * layout.bytesPerTile + step;
}

// Sets the file part to length bytes, new bytes random; keeps the control byte.
size_t resizeFile(Random& random, uint8_t* data, size_t size, size_t maxSize, int64_t length) {
  if (length < 0 || static_cast<uint64_t>(length) + kControlBytes > maxSize) return size;
  const auto end = static_cast<size_t>(length);
  const uint8_t control = data[size - 1];
  for (size_t i = size - 1; i < end; ++i) data[i] = static_cast<uint8_t>(random());
  data[end] = control;
  return end + kControlBytes;
}

// libFuzzer's byte mutations on the bytes after the header; the header and
// the control byte stay.
size_t mutateTiles(uint8_t* data, size_t size, size_t maxSize) {
  const uint8_t control = data[size - 1];
  size_t tiles = size - kHeaderInput;
  const size_t room = maxSize - kHeaderInput;
  if (tiles == 0) data[header::kSize + tiles++] = 0;  // libFuzzer mutates no empty input
  tiles = LLVMFuzzerMutate(data + header::kSize, tiles, room);
  data[header::kSize + tiles] = control;
  return header::kSize + tiles + kControlBytes;
}

size_t mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  Random random(seed);
  if (size == 0) data[size++] = 0;  // libFuzzer mutates no empty input
  // Too short for a header plus a tile byte: bytes only, then the texts.
  if (size < kHeaderInput || maxSize < kHeaderInput + 1) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (chance(random, 80)) restoreTexts(data, size);
    return size;
  }
  HeaderBytes bytes;
  std::memcpy(bytes.data(), data, bytes.size());
  const size_t fileSize = size - kControlBytes;
  const unsigned choice = static_cast<unsigned>(below(random, 100));
  if (choice < 45) {
    mutateField(random, bytes, fileSize);
    if (chance(random, 20)) mutateField(random, bytes, fileSize);
    std::memcpy(data, bytes.data(), bytes.size());
    return size;
  }
  if (choice < 75) return mutateTiles(data, size, maxSize);
  if (choice < 83) return resizeFile(random, data, size, maxSize, boundaryLength(random, bytes));
  if (choice < 90) {  // the control byte picks the read paths
    data[size - 1] ^= static_cast<uint8_t>(1u << below(random, 8));
    return size;
  }
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (chance(random, 90)) restoreTexts(data, size);
  return size;
}

// Half the time the header of one input, field by field from either, before
// the tiles and control byte of one of them; else a mutation of the first.
size_t crossOver(const uint8_t* first, size_t firstSize, const uint8_t* second, size_t secondSize,
                 uint8_t* out, size_t maxOut, unsigned seed) {
  Random random(seed);
  const size_t size = std::min(firstSize, maxOut);
  std::memcpy(out, first, size);
  if (firstSize < kHeaderInput || secondSize < kHeaderInput || maxOut < kHeaderInput ||
      chance(random, 50))
    return mutate(out, size, maxOut, static_cast<unsigned>(random()));

  const bool tilesOfSecond = chance(random, 50);
  const uint8_t* tiles = tilesOfSecond ? second : first;
  const size_t length = std::min(tilesOfSecond ? secondSize : firstSize, maxOut);
  std::memcpy(out + header::kSize, tiles + header::kSize, length - header::kSize);
  for (const Field& field : kFields) {
    const uint8_t* from = chance(random, 50) ? first : second;
    std::memcpy(out + field.offset, from + field.offset, widthOf(field.kind));
  }
  return length;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  return mutate(data, size, maxSize, seed);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t maxOutSize, unsigned int seed) {
  return crossOver(data1, size1, data2, size2, out, maxOutSize, seed);
}
