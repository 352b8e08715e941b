#include "input/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/failure.h"
#include "input/file_layout.h"
#include "input/session.h"

namespace fithost {
namespace {

using Block = StatisticsAccumulator::Block;

template <typename T>
T loadAs(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
double load(const uint8_t* at) {
  return static_cast<double>(loadAs<T>(at));
}

// Samples of at most 16 bits: exact integer sums over blocks whose sum of
// squares cannot overflow 64 bits, so each block's mean and squared
// deviations come out exact up to one rounding.
constexpr int64_t kNarrowBlock = 65536;
// Wider integers and floats: blocks small enough to stay in cache for the
// second pass, which sums squared deviations from the block's own mean.
constexpr int64_t kWideBlock = 2048;

template <typename T>
Block narrowIntegerBlock(const uint8_t* from, int64_t n) {
  // Byte samples of a block sum, and sum their squares, within 32 bits; the
  // narrower lanes vectorise twice as wide.
  using Sum = std::conditional_t<sizeof(T) == 1, int32_t, int64_t>;
  using Squares = std::conditional_t<sizeof(T) == 1, uint32_t, uint64_t>;
  Sum sum = 0;
  Squares squares = 0;
  T lo = loadAs<T>(from), hi = lo;
  for (int64_t i = 0; i < n; ++i) {
    const T v = loadAs<T>(from + i * static_cast<int64_t>(sizeof(T)));
    sum += v;
    // Unsigned wrap-around keeps a negative sample's square exact.
    squares += static_cast<Squares>(v) * static_cast<Squares>(v);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  Block b;
  b.count = n;
  b.sum = sum;
  b.mean = static_cast<double>(sum) / static_cast<double>(n);
  // n * squares - sum^2 is n^2 times the block's variance, exactly.
  __extension__ const __int128 scaled =
      static_cast<__int128>(n) * squares - static_cast<__int128>(sum) * sum;
  b.m2 = static_cast<double>(scaled) / static_cast<double>(n);
  b.minimum = lo;
  b.maximum = hi;
  return b;
}

// Independent partial sums: floating-point addition is not reassociated, so
// one running sum would wait on each add; lanes let the loops vectorise.
constexpr int64_t kLanes = 8;

// Sum, extremes and squared deviations of n numbers (no NaN), lanes at a time.
Block numbersBlock(const double* values, int64_t n) {
  double sum[kLanes] = {}, lo[kLanes], hi[kLanes], m2[kLanes] = {};
  for (int64_t l = 0; l < kLanes; ++l) lo[l] = hi[l] = values[0];
  const int64_t whole = n - n % kLanes;
  for (int64_t i = 0; i < whole; i += kLanes)
    for (int64_t l = 0; l < kLanes; ++l) {
      sum[l] += values[i + l];
      lo[l] = std::min(lo[l], values[i + l]);
      hi[l] = std::max(hi[l], values[i + l]);
    }
  for (int64_t i = whole; i < n; ++i) {
    sum[0] += values[i];
    lo[0] = std::min(lo[0], values[i]);
    hi[0] = std::max(hi[0], values[i]);
  }
  Block b;
  b.count = n;
  double total = 0;
  for (int64_t l = 0; l < kLanes; ++l) {
    total += sum[l];
    b.minimum = l == 0 ? lo[l] : std::min(b.minimum, lo[l]);
    b.maximum = l == 0 ? hi[l] : std::max(b.maximum, hi[l]);
  }
  b.mean = total / static_cast<double>(n);
  for (int64_t i = 0; i < whole; i += kLanes)
    for (int64_t l = 0; l < kLanes; ++l) {
      const double d = values[i + l] - b.mean;
      m2[l] += d * d;
    }
  for (int64_t i = whole; i < n; ++i) m2[0] += (values[i] - b.mean) * (values[i] - b.mean);
  for (int64_t l = 0; l < kLanes; ++l) b.m2 += m2[l];
  return b;
}

template <typename T>
Block wideBlock(const uint8_t* from, int64_t n) {
  double values[kWideBlock];
  for (int64_t i = 0; i < n; ++i) values[i] = load<T>(from + i * static_cast<int64_t>(sizeof(T)));
  int64_t nans = 0;
  if constexpr (std::is_floating_point_v<T>) {
    for (int64_t i = 0; i < n; ++i) nans += values[i] != values[i];
    if (nans > 0) {
      // Squeeze the NaNs out, so the sums below see numbers only; without
      // a branch, as random bits hold a NaN in every block.
      int64_t kept = 0;
      for (int64_t i = 0; i < n; ++i) {
        values[kept] = values[i];
        kept += values[i] == values[i];
      }
    }
  }
  Block b;
  if (n > nans) b = numbersBlock(values, n - nans);
  b.nanCount = nans;
  if constexpr (std::is_integral_v<T>) {
    int64_t exact = 0;
    for (int64_t i = 0; i < n; ++i) exact += loadAs<T>(from + i * static_cast<int64_t>(sizeof(T)));
    b.sum = exact;
  }
  return b;
}

template <typename T>
void addAll(StatisticsAccumulator& acc, const uint8_t* at, int64_t count) {
  constexpr bool narrow = std::is_integral_v<T> && sizeof(T) <= 2;
  constexpr int64_t block = narrow ? kNarrowBlock : kWideBlock;
  for (int64_t done = 0; done < count; done += block) {
    const uint8_t* from = at + done * static_cast<int64_t>(sizeof(T));
    const int64_t n = std::min(block, count - done);
    if constexpr (narrow)
      acc.add(narrowIntegerBlock<T>(from, n));
    else
      acc.add(wideBlock<T>(from, n));
  }
}

// The samples of a tile read whole into tile that lie in the image: its
// first columns x lines, each line tileWidth samples long.
void addTile(StatisticsAccumulator& acc, const uint8_t* tile, const LayerGeometry& g,
             int64_t columns, int64_t lines, int bytes) {
  if (columns == g.tileWidth) return acc.addSamples(tile, columns * lines);
  for (int64_t y = 0; y < lines; ++y) acc.addSamples(tile + y * g.tileWidth * bytes, columns);
}

// Statistics of layers read tile by tile. The zeros of missing tiles are
// counted and added once a layer, and progress advances once a tile row, so
// that a header claiming millions of missing tiles costs little per tile.
void readTiles(const FitPlugin& plugin, std::vector<OpenLayer>& layers, const LayerGeometry& g,
               const SampleFormat& type, Progress* progress, const StoredTiles* stored,
               std::vector<StatisticsAccumulator>& out) {
  const int64_t tileBytes = int64_t{g.tileWidth} * g.tileHeight * type.bytes;
  std::unique_ptr<uint8_t[]> tile(new uint8_t[static_cast<size_t>(tileBytes)]);
  std::vector<int64_t> zeros(layers.size(), 0);
  for (int64_t r = 0; r < g.tilesDown(); ++r) {
    const int64_t lines = std::min<int64_t>(g.tileHeight, g.height - r * g.tileHeight);
    for (int64_t c = 0; c < g.tilesAcross(); ++c) {
      const int64_t columns = std::min<int64_t>(g.tileWidth, g.width - c * g.tileWidth);
      for (size_t k = 0; k < layers.size(); ++k) {
        if (stored && !fit::channelTileStored(stored->file.layout, stored->file.tiles.held(),
                                              stored->firstChannel + static_cast<int32_t>(k),
                                              static_cast<int32_t>(r), static_cast<int32_t>(c))) {
          zeros[k] += columns * lines;
          continue;
        }
        void* into = tile.get();
        if (plugin.LayerRasterRead(layers[k].handle.get(), static_cast<int32_t>(r),
                                   static_cast<int32_t>(c), &into) != 0)
          throw Failure("reading tile (" + std::to_string(r) + ", " + std::to_string(c) +
                        ") of layer " + layers[k].name + " failed");
        addTile(out[k], tile.get(), g, columns, lines, type.bytes);
      }
    }
    if (progress) progress->advance(static_cast<int64_t>(layers.size()) * g.tilesAcross());
  }
  for (size_t k = 0; k < layers.size(); ++k) out[k].addZeros(zeros[k]);
}

nlohmann::ordered_json numberOrNull(bool known, double value) {
  return known ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void StatisticsAccumulator::add(const Block& b) {
  s_.nanCount += b.nanCount;
  integerSum_ += b.sum;
  if (b.count == 0) return;
  if (s_.count == 0) {
    s_.count = b.count;
    s_.mean = b.mean;
    s_.minimum = b.minimum;
    s_.maximum = b.maximum;
    m2_ = b.m2;
    return;
  }
  // The pairwise update: the means' difference weighs by both counts.
  const double n = static_cast<double>(s_.count), m = static_cast<double>(b.count);
  const double delta = b.mean - s_.mean;
  s_.count += b.count;
  s_.mean += delta * (m / (n + m));
  m2_ += b.m2 + delta * delta * (n * m / (n + m));
  s_.minimum = std::min(s_.minimum, b.minimum);
  s_.maximum = std::max(s_.maximum, b.maximum);
}

void StatisticsAccumulator::addZeros(int64_t count) {
  if (count <= 0) return;
  Block zeros;
  zeros.count = count;
  add(zeros);
}

void StatisticsAccumulator::addSamples(const uint8_t* at, int64_t count) {
  const SampleFormat& t = *type_;
  if (t.kind == SampleKind::kFloat)
    return t.bytes == 4 ? addAll<float>(*this, at, count) : addAll<double>(*this, at, count);
  if (t.kind == SampleKind::kSigned)
    return t.bytes == 1   ? addAll<int8_t>(*this, at, count)
           : t.bytes == 2 ? addAll<int16_t>(*this, at, count)
                          : addAll<int32_t>(*this, at, count);
  return t.bytes == 1   ? addAll<uint8_t>(*this, at, count)
         : t.bytes == 2 ? addAll<uint16_t>(*this, at, count)
                        : addAll<uint32_t>(*this, at, count);
}

SampleStatistics StatisticsAccumulator::result() const {
  SampleStatistics out = s_;
  if (s_.count > 0 && type_->kind != SampleKind::kFloat)
    out.mean = static_cast<double>(static_cast<long double>(integerSum_) /
                                   static_cast<long double>(s_.count));
  out.standardDeviation =
      s_.count > 0 ? std::sqrt(std::max(0.0, m2_) / static_cast<double>(s_.count)) : 0;
  return out;
}

double sampleValue(const uint8_t* at, const SampleFormat& type) {
  switch (type.kind) {
    case SampleKind::kFloat:
      return type.bytes == 4 ? load<float>(at) : load<double>(at);
    case SampleKind::kSigned:
      return type.bytes == 1   ? load<int8_t>(at)
             : type.bytes == 2 ? load<int16_t>(at)
                               : load<int32_t>(at);
    case SampleKind::kUnsigned:
      break;
  }
  return type.bytes == 1   ? load<uint8_t>(at)
         : type.bytes == 2 ? load<uint16_t>(at)
                           : load<uint32_t>(at);
}

std::vector<SampleStatistics> statisticsOf(const FitPlugin& plugin, std::vector<OpenLayer>& layers,
                                           const LayerGeometry& g, const SampleFormat& type,
                                           Progress* progress, const StoredTiles* stored) {
  std::vector<StatisticsAccumulator> acc(layers.size(), StatisticsAccumulator(type));
  readTiles(plugin, layers, g, type, progress, stored, acc);
  std::vector<SampleStatistics> out;
  out.reserve(acc.size());
  for (const StatisticsAccumulator& a : acc) out.push_back(a.result());
  return out;
}

namespace {

// Layers opened at once: enough that a BIP or BIL stored tile is read once
// for many layers, few enough that handles and buffers stay small whatever
// the header claims.
constexpr size_t kLayerGroup = 256;

// True when the file holds some tile of channel k.
bool anyTileStored(const StoredTiles& stored, const LayerGeometry& g, int32_t k) {
  if (stored.file.tiles.held() == 0) return false;
  for (int64_t r = 0; r < g.tilesDown(); ++r)
    for (int64_t c = 0; c < g.tilesAcross(); ++c)
      if (fit::channelTileStored(stored.file.layout, stored.file.tiles.held(), k,
                                 static_cast<int32_t>(r), static_cast<int32_t>(c)))
        return true;
  return false;
}

}  // namespace

std::vector<SampleStatistics> fileStatistics(const Session& session, const std::string& path,
                                             bool quiet) {
  const FitPlugin& p = session.plugin();
  std::vector<std::string> names;
  FileHandle file = session.openImage(checkInput(path), &names);
  std::vector<OpenLayer> first;
  first.push_back(openLayer(p, file.get(), names.front()));
  const LayerGeometry g = commonGeometry(session.pixelTypes(), first, path);
  first.clear();
  const SampleFormat* type = findSampleFormat(session.pixelTypeName(g.pixelType));
  if (!type) throw Failure("no statistics for pixel type " + session.pixelTypeName(g.pixelType));
  StoredTiles stored{fileLayoutOf(path), 0};
  Progress progress("statistics",
                    static_cast<int64_t>(names.size()) * g.tilesAcross() * g.tilesDown(), quiet);
  std::vector<SampleStatistics> out;
  out.reserve(names.size());
  const int64_t pixels = int64_t{g.width} * g.height;
  for (size_t from = 0; from < names.size(); from += kLayerGroup) {
    const size_t to = std::min(names.size(), from + kLayerGroup);
    stored.firstChannel = static_cast<int32_t>(from);
    bool anyStored = false;
    for (size_t k = from; k < to && !anyStored; ++k)
      anyStored = anyTileStored(stored, g, static_cast<int32_t>(k));
    if (!anyStored) {
      // Every tile of the group is missing: all zeros, and nothing to read.
      StatisticsAccumulator zeros(*type);
      zeros.addZeros(pixels);
      out.insert(out.end(), to - from, zeros.result());
      progress.advance(static_cast<int64_t>(to - from) * g.tilesAcross() * g.tilesDown());
      continue;
    }
    std::vector<OpenLayer> layers;
    for (size_t k = from; k < to; ++k) layers.push_back(openLayer(p, file.get(), names[k]));
    if (commonGeometry(session.pixelTypes(), layers, path) != g)
      throw Failure("layers of " + path + " differ in size or pixel type");
    const std::vector<SampleStatistics> stats =
        statisticsOf(p, layers, g, *type, &progress, &stored);
    out.insert(out.end(), stats.begin(), stats.end());
  }
  progress.finish();
  if (file.close() != 0) throw Failure("closing " + path + " failed");
  return out;
}

void printStatistics(const std::vector<std::string>& names,
                     const std::vector<SampleStatistics>& stats) {
  std::printf("Statistics:\n");
  for (size_t i = 0; i < stats.size(); ++i) {
    const SampleStatistics& s = stats[i];
    const char* name = names[i].empty() ? "(unnamed)" : names[i].c_str();
    if (s.count == 0) {
      std::printf("  %zu %-10s no numbers, %lld NaN\n", i, name,
                  static_cast<long long>(s.nanCount));
      continue;
    }
    std::printf("  %zu %-10s minimum %.17g, maximum %.17g, mean %.17g, std dev %.17g, %lld NaN\n",
                i, name, s.minimum, s.maximum, s.mean, s.standardDeviation,
                static_cast<long long>(s.nanCount));
  }
}

nlohmann::ordered_json statisticsJson(const std::string& name, const SampleStatistics& s) {
  const bool known = s.count > 0;
  return {{"name", name},
          {"minimum", numberOrNull(known, s.minimum)},
          {"maximum", numberOrNull(known, s.maximum)},
          {"mean", numberOrNull(known, s.mean)},
          {"standard_deviation", numberOrNull(known, s.standardDeviation)},
          {"nan_count", s.nanCount},
          {"count", s.count}};
}

}  // namespace fithost
