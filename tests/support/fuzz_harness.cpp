// One fuzz input, driven through the plug-in's exports like a host would:
// identify, open read-only, list and open layers, query them, optionally read
// their tiles, close; then check that nothing leaked and nothing was written.
#include "support/fuzz_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "format/pixel_types.h"
#include "io/fit_file.h"
#include "kCommon/kCommon_control.h"
#include "read/read_ahead.h"
#include "support/descriptors.h"

namespace fitfuzz {
namespace {

// The host refuses any single allocation above this, so no geometry a header
// claims can push the process past libFuzzer's memory limit.
constexpr size_t kAllocationLimit = size_t{64} << 20;
// Bounds on the work one input may cause, so that every input runs fast.
constexpr int64_t kTilesPerLayer = 64;
constexpr int kListedLayers = 8;
constexpr int64_t kListedChannels = 4096;
constexpr int64_t kPixelBudget = int64_t{512} << 10;
constexpr int64_t kBigTile = int64_t{1} << 20;
// A writable open fills the file up to its full size; keep that small.
constexpr int64_t kWritableFullSize = int64_t{1} << 20;

// Names opened besides the listed ones: channels of colour model 11, and a
// name that selects no channel at all.
constexpr const char* kExtraNames[] = {"Layer_1", "Layer_2", "Layer_3", "none"};

std::string gFolder;
std::string gPath;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

void removeFolder() {
  if (gFolder.empty()) return;
  unlink(gPath.c_str());
  rmdir(gFolder.c_str());
}

bool writeWhole(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

std::vector<uint8_t> readWhole(const std::string& path) {
  std::vector<uint8_t> bytes;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  uint8_t chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  close(fd);
  return bytes;
}

// Counts failed results and checks that each reached the host as a printed
// report. Per call when nothing runs in the background; for the whole session
// when a read-ahead worker may print a report at any moment.
class Reports {
 public:
  explicit Reports(bool perCall) : perCall_(perCall) {
    if (!perCall_) kerr_TestCaptureBegin();
  }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;
  ~Reports() {
    if (!perCall_ && !takeCapture() && failures_ > 0) broken("a failure was not reported");
  }
  // Runs call; failed(result) says whether its result means failure.
  template <class Call, class Failed>
  auto run(Call call, Failed failed) {
    if (perCall_) kerr_TestCaptureBegin();
    auto result = call();
    const bool printed = perCall_ ? takeCapture() : false;
    if (failed(result)) {
      ++failures_;
      if (perCall_ && !printed) broken("a failure was not reported");
    }
    return result;
  }

 private:
  static bool takeCapture() {
    char* text = kerr_TestCaptureEnd();
    const bool printed = text && text[0] != '\0';
    kmsc_HeapFree(text);
    return printed;
  }
  bool perCall_;
  int failures_ = 0;
};

auto failedInt = [](int result) { return result != 0; };

// One opened layer and what fitLayerOpen said about it.
struct OpenLayer {
  FitLayer* layer = nullptr;
  int32_t pixelType = 0, width = 0, height = 0, tileWidth = 0, tileHeight = 0;
};

void freeList(void** list, int32_t count) {
  if (!list) return;
  for (int32_t i = 0; i < count; ++i) kmsc_HeapFree(list[i]);
  kmsc_HeapFree(list);
}

void queryLayer(FitLayer* layer, Reports& reports) {
  int32_t type = -1;
  if (fitLayerLayerTypeRead(layer, &type) != 0) broken("fitLayerLayerTypeRead result");
  double minimum = 0, maximum = 0;
  if (fitLayerScalarStatisticsRead(layer, &minimum, &maximum) != 2) broken("statistics result");
  int64_t time = -1;
  fitLayerScalarStatisticsModTimeGet(layer, &time);
  if (fitLayerDestroy(layer) != -1) broken("fitLayerDestroy result");

  char* projection = nullptr;
  char* units = nullptr;
  int32_t count = -1;
  void** first = nullptr;
  void** second = nullptr;
  void* block = nullptr;
  char** encoded = nullptr;
  char** names = nullptr;
  int result = reports.run(
      [&] {
        return fitLayerMapToPixelTransformRead(layer, &projection, &units, &count, &first, &second,
                                               &block, &encoded, &names);
      },
      failedInt);
  if (result != 0 &&
      (projection || units || count != 0 || first || second || block || encoded || names)) {
    broken("a failed transform read handed something over");
  }
  if (count < 0) broken("negative design count");
  kmsc_HeapFree(projection);
  kmsc_HeapFree(units);
  freeList(first, count);
  freeList(second, count);
  kmsc_HeapFree(block);
  freeList(reinterpret_cast<void**>(encoded), count);
  freeList(reinterpret_cast<void**>(names), count);
}

// Pixel bytes a session may still decode. One larger tile (up to kBigTile) is
// let through, so that large tiles are decoded too.
struct Budget {
  int64_t bytes = kPixelBudget;
  bool bigTileLeft = true;
  bool take(int64_t n) {
    if (n <= bytes) {
      bytes -= n;
      return true;
    }
    if (!bigTileLeft || n > kBigTile) return false;
    bigTileLeft = false;
    bytes = 0;
    return true;
  }
};

// Reads up to kTilesPerLayer tiles of the layer, within the pixel budget.
void readLayer(const OpenLayer& open, uint8_t control, bool readAhead, Budget& budget,
               Reports& reports) {
  if (open.pixelType < 0 || open.pixelType > 8) return;
  if (open.width <= 0 || open.height <= 0 || open.tileWidth <= 0 || open.tileHeight <= 0) return;
  const int64_t tileBytes =
      int64_t{fit::kPixelTypes[open.pixelType].bytesPerSample} * open.tileWidth * open.tileHeight;
  const int64_t across = (int64_t{open.width} + open.tileWidth - 1) / open.tileWidth;
  const int64_t down = (int64_t{open.height} + open.tileHeight - 1) / open.tileHeight;
  if (!Budget(budget).take(tileBytes)) return;
  // The host allocates the destination; above its limit it has none to give.
  auto* destination = static_cast<uint8_t*>(kmsc_HeapCalloc(static_cast<size_t>(tileBytes), 1));
  if (!destination) return;

  std::vector<std::pair<int32_t, int32_t>> tiles;
  for (int64_t r = 0; r < down && static_cast<int64_t>(tiles.size()) < kTilesPerLayer; ++r)
    for (int64_t c = 0; c < across && static_cast<int64_t>(tiles.size()) < kTilesPerLayer; ++c)
      tiles.emplace_back(static_cast<int32_t>(r), static_cast<int32_t>(c));
  if ((control & kPastGrid) && down < INT32_MAX) tiles.emplace_back(static_cast<int32_t>(down), 0);

  if (readAhead && (control & kAnnounce)) {
    // Each announced tile may hold a decoded buffer until read; keep them in budget.
    Budget held = budget;
    for (size_t i = 0; i < tiles.size() && held.take(tileBytes); ++i)
      fitLayerRasterReadInitiate(open.layer, tiles[i].first, tiles[i].second);
    if (control & kCancel) {
      for (size_t i = 0; i < tiles.size(); i += 2)
        fitLayerRasterReadCancel(open.layer, tiles[i].first, tiles[i].second);
      fitLayerRasterReadCancel(open.layer, -1, 0);
    }
  }
  for (const auto& tile : tiles) {
    if (!budget.take(tileBytes)) break;
    const int32_t r = tile.first, c = tile.second;
    void* block = destination;
    const int result =
        reports.run([&] { return fitLayerRasterRead(open.layer, r, c, &block); }, failedInt);
    if (result != 0 && result != -1) broken("fitLayerRasterRead result");
  }
  kmsc_HeapFree(destination);
}

// Opens the file in mode, exercises its layers and closes it. Returns whether
// the open succeeded; fullSize receives the file's full size when it did.
bool session(const char* mode, uint8_t control, bool decode, int64_t* fullSize) {
  const bool readAhead = (control & kReadAhead) != 0;
  kpmg_SetBooleanPreference("fit", "use_memmap", (control & kMemmap) ? 1 : 0);
  fit::gReadAheadSwitch = readAhead ? 1 : 0;
  Reports reports(!readAhead);

  errno = 0;
  FitFile* file = reports.run([&] { return fitFileOpen(gPath.c_str(), mode); },
                              [](FitFile* f) { return f == nullptr; });
  if (!file) {
    fit::gReadAheadSwitch = 0;
    return false;
  }
  if (fullSize) {
    *fullSize = int64_t{file->dataOffset} + int64_t{file->totalTiles} * file->bytesPerTile;
  }

  int32_t count = -1;
  char** names = nullptr;
  // A header may claim millions of channels; listing them all is correct but
  // slow. Lists the host cannot even allocate still fail fast and are kept.
  const int64_t channels = file->channelCount;
  if (channels <= kListedChannels || channels * 8 > int64_t{kAllocationLimit})
    reports.run([&] { return fitFileLayerNamesGet(file, &count, &names); }, failedInt);
  std::vector<std::string> toOpen;
  if (names) {
    for (int32_t i = 0; i < count && i < kListedLayers; ++i)
      if (names[i]) toOpen.emplace_back(names[i]);
    freeList(reinterpret_cast<void**>(names), count > 0 ? count : 0);
  }
  for (const char* extra : kExtraNames) toOpen.emplace_back(extra);

  std::vector<OpenLayer> layers;
  for (const std::string& name : toOpen) {
    OpenLayer open;
    int32_t zero = -1;
    const int result = reports.run(
        [&] {
          return fitLayerOpen(file, name.c_str(), &open.pixelType, &open.width, &open.height, &zero,
                              &open.tileWidth, &open.tileHeight, &open.layer);
        },
        failedInt);
    if (result == 0 && open.layer) layers.push_back(open);
  }

  Budget budget;
  for (const OpenLayer& open : layers) {
    queryLayer(open.layer, reports);
    if (decode) readLayer(open, control, readAhead, budget, reports);
  }

  // The host may close the layers before or after their file.
  const bool layersLast = (control & 0x40) != 0;
  if (!layersLast)
    for (const OpenLayer& open : layers) fitLayerClose(open.layer);
  const int closed = reports.run([&] { return fitFileClose(file); }, failedInt);
  if (closed != 0 && closed != -1) broken("fitFileClose result");
  if (layersLast)
    for (const OpenLayer& open : layers) fitLayerClose(open.layer);
  fit::gReadAheadSwitch = 0;
  return true;
}

// A writable open and close may only append zero bytes, up to the full size.
void checkWritableResult(const uint8_t* original, size_t size, int64_t fullSize) {
  const std::vector<uint8_t> after = readWhole(gPath);
  if (after.size() < size || !std::equal(original, original + size, after.begin()))
    broken("a writable open changed existing bytes");
  for (size_t i = size; i < after.size(); ++i)
    if (after[i] != 0) broken("a writable close appended a non-zero byte");
  if (after.size() > size && static_cast<int64_t>(after.size()) > fullSize)
    broken("a writable close grew the file beyond its full size");
}

}  // namespace

void initialize() {
  kmsc_TestSetAllocationLimit(kAllocationLimit);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fitfuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) broken("cannot make a temporary folder");
  gFolder = pattern;
  gPath = gFolder + "/input.fit";
  std::atexit(removeFolder);
}

void runInput(const uint8_t* data, size_t size, bool decode) {
  if (size < 1) return;
  const uint8_t control = data[size - 1];
  const size_t fileSize = size - 1;
  if (!writeWhole(gPath, data, fileSize)) broken("cannot write the temporary file");

  const int64_t heapBaseline = kmsc_TestLiveBlocks();
  const int64_t reportBaseline = kerr_TestLiveReports();
  const int descriptorBaseline = fittest::openDescriptors();

  kerr_TestCaptureBegin();
  const int identified = fitFileTitleIdentify(gPath.c_str());
  kmsc_HeapFree(kerr_TestCaptureEnd());
  if (identified != 0 && identified != -1) broken("fitFileTitleIdentify result");

  int64_t fullSize = -1;
  const bool opened = session("rb", control, decode, &fullSize);
  const std::vector<uint8_t> after = readWhole(gPath);
  if (after.size() != fileSize || !std::equal(after.begin(), after.end(), data))
    broken("a read-only open changed the file");

  if (opened && (control & kWritable) && fullSize >= 0 && fullSize <= kWritableFullSize) {
    session("r+b", control, decode, nullptr);
    checkWritableResult(data, fileSize, fullSize);
  }

  if (kmsc_TestLiveBlocks() != heapBaseline) broken("host heap blocks leaked");
  if (kerr_TestLiveReports() != reportBaseline) broken("error reports leaked");
  if (fittest::openDescriptors() != descriptorBaseline) broken("a file descriptor leaked");
  unlink(gPath.c_str());
}

}  // namespace fitfuzz
