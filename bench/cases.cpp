#include "cases.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "kCommon.h"
#include "kCommon/kCommon_control.h"
#include "layer/fit_layer.h"
#include "read/read_ahead.h"

namespace fitbench {

Options gOptions;
std::unique_ptr<fittest::TempDir> gTemp;
std::vector<std::unique_ptr<Case>> gCases;

namespace {

constexpr TypeInfo kTypes[] = {typeInfoOf(1), typeInfoOf(3), typeInfoOf(7)};

struct InterleaveInfo {
  const char* name;
  int32_t code;
};
constexpr InterleaveInfo kInterleaves[] = {{"BIP", 1}, {"BIL", 2}, {"BSQ", 4}};

fittest::FitSpec specOf(const Case& c) {
  fittest::FitSpec s;
  s.pixelType = c.type.index;
  s.interleave = c.interleave;
  s.width = c.side > 0 ? c.side : gOptions.side;
  s.height = s.width;
  s.channels = c.channels;
  s.tileWidth = kTile;
  s.tileHeight = kTile;
  s.tileChannels = 1;
  s.colourModel = c.colourModel;
  return s;
}

// Samples that use both bytes of u16 and vary along x, y and channel.
double samplePattern(int32_t pixelType, int k, int64_t x, int64_t y) {
  switch (pixelType) {
    case 1:
      return static_cast<double>((x * 3 + y * 5 + int64_t{k} * 71) % 256);
    case 3:
      return static_cast<double>((x * 257 + y * 31 + int64_t{k} * 4099) % 65536);
    default:
      return static_cast<double>(x - y) * 0.375 + k * 1000.5;
  }
}

void flushToDisk(const std::string& path) {
  // Written back now so that writeback does not run during the timings; the
  // pages stay in the page cache.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::unique_ptr<Case> newCase(const char* interleaveName, int32_t interleave, TypeInfo type,
                              int32_t channels, Suite suite = Suite::throughput) {
  auto c = std::make_unique<Case>();
  c->name = std::string(interleaveName) + "/" + type.name + "/" + std::to_string(channels) + "ch";
  c->suite = suite;
  c->type = type;
  c->interleave = interleave;
  c->channels = channels;
  c->colourModel = channels == 3 ? 3 : 2;  // RGB or luminance: pixels as stored
  if (suite == Suite::slowStorage) {
    // Every read waits, so these files are small: 48 tiles a pass, enough for
    // the read-ahead to run ahead of the host (a BIL tile is one read too).
    c->side = 4 * kTile;
  }
  return c;
}

// A file whose colour model the decode converts: HSV (6, three channels) or
// CMYK (8, four), band interleaved by pixel.
std::unique_ptr<Case> newConvertedCase(TypeInfo type, int32_t colourModel) {
  auto c = newCase("BIP", 1, type, colourModel == 6 ? 3 : 4, Suite::costlyDecode);
  c->name = std::string("BIP/") + type.name + (colourModel == 6 ? "/HSV" : "/CMYK");
  c->colourModel = colourModel;
  c->side = 4 * kTile;
  return c;
}

bool throughputCase(const Case& c) { return c.suite == Suite::throughput; }
bool readAheadCase(const Case& c) { return c.suite != Suite::slowStorage; }
bool slowStorageCase(const Case& c) { return c.suite == Suite::slowStorage; }
// BIP and BIL with several channels read more than each stored tile once.
bool sameReadsDifferFromPlain(const Case& c) {
  return throughputCase(c) && c.channels > 1 && c.interleave != 4;
}
// Only BIP with several channels reads a tile into a buffer and then passes over it again.
bool readsThroughTileBuffer(const Case& c) {
  return throughputCase(c) && c.channels > 1 && c.interleave == 1;
}

constexpr BenchKind kBenchKinds[] = {
    {Bench::baseline, "baseline", "", throughputCase, BM_Baseline},
    {Bench::baselinePlain, "baseline_plain", "", sameReadsDifferFromPlain, BM_Baseline},
    {Bench::baselineTouched, "baseline_touched", "", readsThroughTileBuffer, BM_Baseline},
    {Bench::decode, "decode", "/mmap:0", throughputCase, BM_Decode},
    {Bench::decodeMapped, "decode", "/mmap:1", throughputCase, BM_Decode},
    {Bench::readAheadOff, "readahead", "/ra:0", readAheadCase, BM_ReadAhead},
    {Bench::readAheadOn, "readahead", "/ra:1", readAheadCase, BM_ReadAhead},
    {Bench::handover, "handover", "/zeroed:1", throughputCase, BM_Handover},
    {Bench::handoverUnzeroed, "handover", "/zeroed:0", throughputCase, BM_Handover},
    {Bench::slowOff100, "slow", "/delay_us:100/ra:0", slowStorageCase, BM_ReadAhead},
    {Bench::slowOn100, "slow", "/delay_us:100/ra:1", slowStorageCase, BM_ReadAhead},
    {Bench::slowOff400, "slow", "/delay_us:400/ra:0", slowStorageCase, BM_ReadAhead},
    {Bench::slowOn400, "slow", "/delay_us:400/ra:1", slowStorageCase, BM_ReadAhead},
    {Bench::slowOff1600, "slow", "/delay_us:1600/ra:0", slowStorageCase, BM_ReadAhead},
    {Bench::slowOn1600, "slow", "/delay_us:1600/ra:1", slowStorageCase, BM_ReadAhead},
};

constexpr bool inOrderOfBench() {
  if (std::size(kBenchKinds) != static_cast<size_t>(Bench::slowOn1600) + 1) return false;
  for (size_t i = 0; i < std::size(kBenchKinds); ++i)
    if (static_cast<size_t>(kBenchKinds[i].id) != i) return false;
  return true;
}
static_assert(inOrderOfBench(), "kBenchKinds holds one row per Bench, row i for Bench i");

}  // namespace

void makeCases() {
  for (const TypeInfo& type : kTypes) {
    // A one-channel file is band sequential whatever its interleave word says,
    // so one file per pixel type covers the single-channel row of all three.
    gCases.push_back(newCase("BSQ", 4, type, 1));
    for (const InterleaveInfo& il : kInterleaves)
      gCases.push_back(newCase(il.name, il.code, type, 3));
  }
  for (const TypeInfo& type : kTypes)
    for (const InterleaveInfo& il : kInterleaves)
      gCases.push_back(newCase(il.name, il.code, type, 3, Suite::slowStorage));
  for (const TypeInfo& type : kTypes)
    for (int32_t colourModel : {6, 8}) gCases.push_back(newConvertedCase(type, colourModel));
}

bool ensureMade(Case& c) {
  if (c.made) return true;
  if (c.failed) return false;
  c.failed = true;
  const fittest::FitSpec fitSpec = specOf(c);
  const int32_t type = c.type.index;
  fittest::FitImage image = fittest::makeImage(
      fitSpec, [type](int k, int64_t x, int64_t y) { return samplePattern(type, k, x, y); });
  c.tilesAcross = (fitSpec.width + kTile - 1) / kTile;
  c.tilesDown = (fitSpec.height + kTile - 1) / kTile;
  c.storedTileBytes = fittest::storedTileBytes(fitSpec);
  c.storedTileCount = fittest::storedTileCount(fitSpec);
  c.checkRow = static_cast<int32_t>(std::min<int64_t>(1, c.tilesDown - 1));
  c.checkColumn = static_cast<int32_t>(std::min<int64_t>(2, c.tilesAcross - 1));
  c.expected.clear();
  // Converted pixels are not the writer's; the read-ahead calibration takes
  // them from a read with the switch off instead.
  const bool asStored = c.colourModel == 2 || c.colourModel == 3;
  for (int k = 0; k < c.channels && asStored; ++k)
    c.expected.push_back(fittest::expectedBlock(image, k, c.checkRow, c.checkColumn));
  std::string fileName = (c.suite == Suite::slowStorage ? "slow_" : "") + c.name + ".fit";
  std::replace(fileName.begin(), fileName.end(), '/', '_');
  c.path = gTemp->file(fileName);
  if (!fittest::writeFit(c.path, image)) return false;
  flushToDisk(c.path);
  c.failed = false;
  c.made = true;
  return true;
}

bool makeFilesNeeded() {
  std::regex filter;
  bool negative = false;
  std::string pattern = gOptions.filter;
  if (!pattern.empty() && pattern[0] == '-') {
    negative = true;
    pattern = pattern.substr(1);
  }
  if (pattern.empty() || pattern == "all") pattern = ".";
  try {
    filter = std::regex(pattern, std::regex::extended);
  } catch (const std::regex_error&) {
    return true;  // Google Benchmark reports the bad filter itself
  }
  for (auto& owned : gCases) {
    bool needed = false;
    for (const BenchKind& kind : benchKinds())
      needed = needed || (kind.has(*owned) &&
                          std::regex_search(benchName(kind.id, *owned), filter) != negative);
    if (needed && !ensureMade(*owned)) {
      std::fprintf(stderr, "fit_bench: cannot make %s\n", owned->path.c_str());
      return false;
    }
  }
  return true;
}

std::span<const BenchKind> benchKinds() { return kBenchKinds; }

std::string benchName(Bench id, const Case& c) {
  const BenchKind& kind = kBenchKinds[static_cast<size_t>(id)];
  return std::string(kind.group) + "/" + c.name + kind.variant;
}

ReadAheadSwitch::ReadAheadSwitch(bool on) : saved_(fit::gReadAheadSwitch.load()) {
  fit::gReadAheadSwitch.store(on ? 1 : 0);
}
ReadAheadSwitch::~ReadAheadSwitch() { fit::gReadAheadSwitch.store(saved_); }

ReadDelay::ReadDelay(int64_t micros) : saved_(kfio_TestSetReadDelayMicros(micros)) {}
ReadDelay::~ReadDelay() { kfio_TestSetReadDelayMicros(saved_); }

bool readAllTiles(const Case& c, const OpenFit& f, uint8_t* block) {
  for (FitLayer* layer : f.layers())
    for (int64_t r = 0; r < c.tilesDown; ++r)
      for (int64_t col = 0; col < c.tilesAcross; ++col) {
        if (!readTile(layer, r, col, block)) return false;
        benchmark::ClobberMemory();
      }
  return true;
}

const char* checkPixels(const Case& c, const OpenFit& f, uint8_t* block) {
  if (c.expected.size() != f.layers().size()) return "no pixels to compare with";
  for (size_t k = 0; k < f.layers().size(); ++k) {
    if (!readTile(f.layers()[k], c.checkRow, c.checkColumn, block)) return "a tile read failed";
    if (std::memcmp(block, c.expected[k].data(), c.expected[k].size()) != 0)
      return "decoded pixels differ from the file's";
  }
  return nullptr;
}

void reportAllocations(benchmark::State& state, const std::string& name, int64_t allocations,
                       int64_t tiles, bool readAhead) {
  const double perTile = tiles > 0 ? static_cast<double>(allocations) / tiles : 0;
  state.counters["allocs_per_tile"] = perTile;
  if (perTile > allowedAllocationsPerTile(readAhead) + 1e-9) {
    state.SetLabel("!!! ALLOCATES PER TILE !!!");
    std::fprintf(stderr, "\n!!! %s: %.3f host-heap allocations per tile (allowed %.0f) !!!\n\n",
                 name.c_str(), perTile, allowedAllocationsPerTile(readAhead));
  }
}

}  // namespace fitbench
