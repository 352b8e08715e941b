#include "output/tiff_tiles.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/failure.h"

namespace fithost {
namespace {

// The deflate level and ZSTD level GDAL writes by default.
constexpr int kDeflateLevel = 6;
constexpr int kZstdLevel = 9;

// A growing file in memory, for TIFFClientOpen.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t at = 0;
};

tmsize_t memoryRead(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t memoryWrite(thandle_t handle, void* data, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  const uint64_t end = file->at + static_cast<uint64_t>(size);
  if (end > file->bytes.size()) file->bytes.resize(end);
  std::memcpy(file->bytes.data() + file->at, data, static_cast<size_t>(size));
  file->at = end;
  return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  const uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
  file->at = base + offset;
  return file->at;
}

int memoryClose(thandle_t) { return 0; }

toff_t memorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }

int memoryMap(thandle_t, void**, toff_t*) { return 0; }

void memoryUnmap(thandle_t, void*, toff_t) {}

bool describeTile(TIFF* tif, const TileFormat& f) {
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.height) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.samples) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, f.sampleFormat) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression) &&
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.width) &&
            TIFFSetField(tif, TIFFTAG_TILELENGTH, f.height);
  if (ok && f.compression == COMPRESSION_ADOBE_DEFLATE)
    ok = TIFFSetField(tif, TIFFTAG_ZIPQUALITY, kDeflateLevel);
  if (ok && f.compression == COMPRESSION_ZSTD)
    ok = TIFFSetField(tif, TIFFTAG_ZSTD_LEVEL, kZstdLevel);
  return ok;
}

// The stored bytes of the one tile of tif, a TIFF written into file.
std::vector<uint8_t> storedTile(TIFF* tif, const MemoryFile& file) {
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets) ||
      !TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts) || !offsets || !counts ||
      offsets[0] > file.bytes.size() || counts[0] > file.bytes.size() - offsets[0])
    throw Failure("libtiff kept no compressed tile");
  const auto from = file.bytes.begin() + static_cast<std::ptrdiff_t>(offsets[0]);
  return {from, from + static_cast<std::ptrdiff_t>(counts[0])};
}

}  // namespace

std::vector<uint8_t> encodeTile(const TileFormat& format, uint8_t* tile, size_t bytes) {
  MemoryFile file;
  file.bytes.reserve(bytes / 2 + 4096);
  TIFF* tif = TIFFClientOpen("tile", "wm", &file, memoryRead, memoryWrite, memorySeek, memoryClose,
                             memorySize, memoryMap, memoryUnmap);
  if (!tif) throw Failure("libtiff cannot compress a tile in memory");
  const std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tif, TIFFClose);
  if (!describeTile(tif, format)) throw Failure("cannot describe a tile to libtiff's codec");
  if (TIFFWriteEncodedTile(tif, 0, tile, static_cast<tmsize_t>(bytes)) < 0)
    throw Failure("compressing a tile failed");
  return storedTile(tif, file);
}

TileCompressors::TileCompressors(const TileFormat& format, size_t workers, size_t ahead,
                                 Write write)
    : format_(format), ahead_(std::max<size_t>(ahead, 1)), write_(std::move(write)) {
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i)
    threads_.emplace_back([this] { work(); });
}

TileCompressors::~TileCompressors() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TileCompressors::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job.done.set_value(encodeTile(format_, job.tile.data(), job.tile.size()));
    } catch (...) {
      job.done.set_exception(std::current_exception());
    }
  }
}

void TileCompressors::add(uint32_t index, std::vector<uint8_t> tile) {
  if (waiting_.size() >= ahead_) writeOldest();
  Job job;
  job.tile = std::move(tile);
  waiting_.emplace_back(index, job.done.get_future());
  {
    const std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void TileCompressors::writeOldest() {
  auto [index, done] = std::move(waiting_.front());
  waiting_.pop_front();
  write_(index, done.get());
}

void TileCompressors::finish() {
  while (!waiting_.empty()) writeOldest();
}

}  // namespace fithost
