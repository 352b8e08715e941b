#include "common/file_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/descriptor.h"
#include "format/colour_models.h"
#include "format/header.h"
#include "kCommon.h"

namespace fit::host {
namespace {

// The names of each interleave order: fithost's and GDAL's.
struct InterleaveNames {
  int32_t code;
  const char* fit;
  const char* gdal;
};
constexpr InterleaveNames kInterleaves[] = {{fit::kInterleaveBIP, "BIP", "PIXEL"},
                                            {fit::kInterleaveBIL, "BIL", "LINE"},
                                            {fit::kInterleaveBSQ, "BSQ", "BAND"}};

const InterleaveNames* interleaveOf(int32_t code) {
  for (const InterleaveNames& names : kInterleaves)
    if (names.code == code) return &names;
  return nullptr;
}

// Reads up to bytes.size() bytes at offset 0; the count read, -1 on an error.
ssize_t readHeaderBytes(int fd, fit::HeaderBytes& bytes) {
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

LayoutRead readFileLayout(const std::string& path) {
  Descriptor file(path, O_RDONLY);
  if (file.get() < 0) return {LayoutFault::kUnreadable, errno, {}};
  fit::HeaderBytes bytes{};
  const ssize_t got = readHeaderBytes(file.get(), bytes);
  struct stat status {};
  if (got < 0 || fstat(file.get(), &status) != 0) return {LayoutFault::kUnreadable, errno, {}};
  return layoutOfHeader(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(got)),
                        status.st_size);
}

LayoutRead layoutOfHeader(std::span<const uint8_t> first, int64_t fileSize) {
  LayoutRead out;
  if (first.size() < static_cast<size_t>(fit::header::kReadSize))
    return {LayoutFault::kTooShort, 0, {}};
  fit::HeaderBytes bytes{};
  std::copy_n(first.begin(), std::min(first.size(), bytes.size()), bytes.begin());
  if (!fit::headerMagicMatches(bytes)) return {LayoutFault::kRefused, 0, {}};
  out.file.layout = fit::layoutDefaults();
  KErrReport* report = nullptr;
  fit::headerDecode(bytes, &out.file.layout, &report);
  if (report) {
    kerr_DeleteErrorReportEx(&report);
    return {LayoutFault::kRefused, 0, {}};
  }
  out.file.tiles = fit::tileCountOf(out.file.layout, fileSize);
  return out;
}

bool layerTileHeld(const FileLayout& file, int32_t channel, int32_t r, int32_t c) {
  const fit::ColourModel* model = fit::colourModelOf(file.layout.colourModel);
  if (!model) return true;
  for (const int32_t k : fit::decodedChannels(*model, channel))
    if (!fit::channelTileStored(file.layout, file.tiles.present, k, r, c)) return false;
  return true;
}

std::vector<StoredTileBytes> layerTileBytes(const FileLayout& file, int32_t channel, int32_t r,
                                            int32_t c) {
  std::vector<StoredTileBytes> out;
  const fit::ColourModel* model = fit::colourModelOf(file.layout.colourModel);
  if (!model) return out;
  const int64_t size = fit::storedTileBytes(file.layout);
  for (const int32_t k : fit::decodedChannels(*model, channel)) {
    if (!fit::channelTileStored(file.layout, file.tiles.present, k, r, c)) continue;
    const int64_t offset = fit::tileOffset(file.layout, fit::tileNumber(file.layout, k, r, c));
    // BIP and BIL tiles hold every channel: one range serves them all.
    if (out.empty() || out.back().offset != offset) out.push_back({offset, size});
  }
  return out;
}

std::string interleaveName(int32_t code) {
  const InterleaveNames* names = interleaveOf(code);
  return names ? names->fit : "#" + std::to_string(code);
}

const char* gdalInterleaveName(int32_t code) {
  const InterleaveNames* names = interleaveOf(code);
  return names ? names->gdal : nullptr;
}

const char* colourModelTitle(int32_t code) {
  const fit::ColourModel* model = fit::colourModelOf(code);
  return model ? model->title : nullptr;
}

}  // namespace fit::host
