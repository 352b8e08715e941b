// gdal_read [--time] [--whole|--bands] FILE [OPTION=VALUE...]: reads every band of FILE,
// opened with the given open options, through GDAL one block row at a time,
// as `fithost read` reads every layer, and prints the same XXH64 of each
// band's image area, so the two can be timed and compared side by side.
// With --time it also prints to stderr the time from the open to the close,
// which leaves out GDAL's start-up (loading its libraries and drivers).
// With --whole each band is read with one GDALRasterIO call of the whole
// band, into one buffer that every band reuses; with --bands all bands are
// read together, a block row of all of them with each GDALDatasetRasterIO.
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gdal.h"

namespace {

// A buffer left as malloc gives it, as a C caller's would be: its pages are
// first touched by the read.
class Buffer {
 public:
  void reserve(size_t size) {
    if (size > size_) bytes_.reset(new unsigned char[size_ = size]);
  }
  unsigned char* data() { return bytes_.get(); }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t size_ = 0;
};

// Reads band in windows of the whole width and `rows` lines (the whole
// band when rows is its height) into buffer and hashes them; false when a
// read fails.
bool hashBand(GDALRasterBandH band, int rows, Buffer& buffer, unsigned long long* hash) {
  const int width = GDALGetRasterBandXSize(band), height = GDALGetRasterBandYSize(band);
  const GDALDataType type = GDALGetRasterDataType(band);
  const int bytes = GDALGetDataTypeSizeBytes(type);
  buffer.reserve(size_t{1} * width * rows * bytes);
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  bool ok = true;
  for (int y = 0; y < height && ok; y += rows) {
    const int lines = std::min(rows, height - y);
    ok = GDALRasterIO(band, GF_Read, 0, y, width, lines, buffer.data(), width, lines, type, 0, 0) ==
         CE_None;
    if (ok) XXH64_update(state, buffer.data(), size_t{1} * width * lines * bytes);
    // Each window is read once; its cached blocks are of no more use.
    GDALFlushRasterCache(band);
  }
  *hash = XXH64_digest(state);
  XXH64_freeState(state);
  return ok;
}

// Reads every band of dataset together, one block row at a time with one
// GDALDatasetRasterIO into band-sequential lines, and hashes each band's
// lines in its own state; false when a read fails.
bool hashBandsTogether(GDALDatasetH dataset, Buffer& buffer,
                       std::vector<unsigned long long>* hashes) {
  const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
  const int count = GDALGetRasterCount(dataset);
  GDALRasterBandH first = GDALGetRasterBand(dataset, 1);
  const GDALDataType type = GDALGetRasterDataType(first);
  const int bytes = GDALGetDataTypeSizeBytes(type);
  int blockWidth = 0, rows = 0;
  GDALGetBlockSize(first, &blockWidth, &rows);
  const size_t bandBytes = size_t{1} * width * rows * bytes;
  buffer.reserve(bandBytes * count);
  std::vector<XXH64_state_t*> states(count);
  for (XXH64_state_t*& state : states) XXH64_reset(state = XXH64_createState(), 0);
  bool ok = true;
  for (int y = 0; y < height && ok; y += rows) {
    const int lines = std::min(rows, height - y);
    const GSpacing bandSpace = GSpacing{1} * width * lines * bytes;
    ok = GDALDatasetRasterIOEx(dataset, GF_Read, 0, y, width, lines, buffer.data(), width, lines,
                               type, count, nullptr, bytes, GSpacing{1} * width * bytes, bandSpace,
                               nullptr) == CE_None;
    for (int k = 0; k < count && ok; ++k)
      XXH64_update(states[k], buffer.data() + k * bandSpace, static_cast<size_t>(bandSpace));
    GDALFlushCache(dataset);
  }
  for (XXH64_state_t* state : states) {
    hashes->push_back(XXH64_digest(state));
    XXH64_freeState(state);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool timed = argc > 1 && std::strcmp(argv[1], "--time") == 0;
  if (timed) --argc, ++argv;
  const bool whole = argc > 1 && std::strcmp(argv[1], "--whole") == 0;
  const bool together = argc > 1 && std::strcmp(argv[1], "--bands") == 0;
  if (whole || together) --argc, ++argv;
  if (argc < 2) {
    std::fprintf(stderr, "usage: gdal_read [--time] [--whole|--bands] FILE [OPTION=VALUE...]\n");
    return 2;
  }
  GDALAllRegister();
  const auto start = std::chrono::steady_clock::now();
  GDALDatasetH dataset =
      GDALOpenEx(argv[1], GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, argv + 2, nullptr);
  if (!dataset) return 1;
  int status = 0;
  Buffer buffer;
  if (together) {
    std::vector<unsigned long long> hashes;
    status = hashBandsTogether(dataset, buffer, &hashes) ? 0 : 1;
    for (size_t k = 0; k < hashes.size(); ++k) std::printf("band %zu %016llx\n", k + 1, hashes[k]);
  }
  for (int k = 1; k <= GDALGetRasterCount(dataset) && status == 0 && !together; ++k) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, k);
    int blockWidth = 0, blockHeight = 0;
    GDALGetBlockSize(band, &blockWidth, &blockHeight);
    unsigned long long hash = 0;
    if (!hashBand(band, whole ? GDALGetRasterBandYSize(band) : blockHeight, buffer, &hash))
      status = 1;
    std::printf("band %d %016llx\n", k, hash);
  }
  GDALClose(dataset);
  if (timed)
    std::fprintf(stderr, "open to close: %.1f ms\n",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  return status;
}
