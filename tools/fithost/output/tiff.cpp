#include "output/tiff.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "base/failure.h"
#include "base/sample_types.h"
#include "common/layers.h"
#include "output/geotiff.h"
#include "output/output_file.h"
#include "output/tiff_tiles.h"

namespace fithost {
namespace {

struct TiffType {
  uint16_t bits;
  uint16_t format;
};

TiffType tiffType(const std::string& name) {
  const SampleFormat* t = findSampleFormat(name);
  if (!t) throw Failure("no TIFF sample format for pixel type " + name);
  const uint16_t format = t->kind == SampleKind::kFloat    ? SAMPLEFORMAT_IEEEFP
                          : t->kind == SampleKind::kSigned ? SAMPLEFORMAT_INT
                                                           : SAMPLEFORMAT_UINT;
  return {static_cast<uint16_t>(t->bytes * 8), format};
}

uint16_t tiffCodec(TiffCompression c) {
  switch (c) {
    case TiffCompression::kDeflate:
      return COMPRESSION_ADOBE_DEFLATE;
    case TiffCompression::kZstd:
      return COMPRESSION_ZSTD;
    case TiffCompression::kLzw:
      return COMPRESSION_LZW;
    case TiffCompression::kNone:
      break;
  }
  return COMPRESSION_NONE;
}

// libtiff's messages would name the temporary file; fithost says what failed itself.
void quietTiff(const char*, const char*, va_list) {}

int64_t roundUpTo16(int64_t n) { return std::max<int64_t>(16, (n + 15) / 16 * 16); }

// The ExtraSamples of the samples past the colour ones: an "Alpha" layer is
// unassociated alpha, anything else unspecified.
std::vector<uint16_t> extraSamples(const std::vector<std::string>& names, size_t colour) {
  std::vector<uint16_t> extra;
  for (size_t i = colour; i < names.size(); ++i)
    extra.push_back(fit::host::meaningOf(names[i]) == fit::host::LayerMeaning::kAlpha
                        ? EXTRASAMPLE_UNASSALPHA
                        : EXTRASAMPLE_UNSPECIFIED);
  return extra;
}

bool describeLayout(TIFF* tif, const TiffShape& s, const TiffType& t, int64_t tw, int64_t th) {
  const auto samples = static_cast<uint16_t>(s.names.size());
  return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(s.width)) &&
         TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(s.height)) &&
         TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
         TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits) &&
         TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, t.format) &&
         TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                      s.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
         TIFFSetField(tif, TIFFTAG_COMPRESSION, tiffCodec(s.compression)) &&
         TIFFSetField(tif, TIFFTAG_SOFTWARE, "fithost") &&
         TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tw)) &&
         TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(th));
}

bool describeMeaning(TIFF* tif, const TiffShape& s) {
  const bool rgb = fit::host::startsRedGreenBlue(s.names);
  const std::vector<uint16_t> extra = extraSamples(s.names, rgb ? 3 : 1);
  bool ok =
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
      writeBandDescriptions(tif, s.names);
  if (ok && !extra.empty())
    ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  if (ok) ok = writeGeoreference(tif, s.geoTransform, s.crs);
  return ok;
}

// Compressed tiles waiting for their writes, at most this many bytes of
// them (and at least two tiles), so that memory stays bounded however large
// a tile is.
constexpr int64_t kCompressionAhead = int64_t{64} << 20;

// Threads that compress tiles: deflate is most of a compressed TIFF's cost.
size_t compressionThreads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Writes tiles as they come, or collects a band of lines one tile high and
// writes it as a row of tiles. A compressed TIFF's tiles are compressed on
// several threads and written raw, in the order they came.
class TiffSink : public TiffImageSink {
 public:
  TiffSink(const std::string& path, const std::string& name, const TiffShape& shape)
      : shape_(shape), name_(name) {
    const TiffType t = tiffType(shape.pixelType);
    // A pixel of a tile or line: every sample interleaved, or one of a plane.
    pixelBytes_ = (shape.planes ? 1 : static_cast<int64_t>(shape.names.size())) * (t.bits / 8);
    lineBytes_ = shape.width * pixelBytes_;
    tileWidth_ = roundUpTo16(shape.tileWidth);
    tileHeight_ = roundUpTo16(shape.tileHeight);
    // Classic TIFF offsets are 32-bit; larger files go to BigTIFF. A file's
    // size is its whole tiles, padding included, not the image alone.
    const int64_t tiledBytes = (shape.width + tileWidth_ - 1) / tileWidth_ * tileWidth_ *
                               ((shape.height + tileHeight_ - 1) / tileHeight_ * tileHeight_) *
                               static_cast<int64_t>(shape.names.size()) * (t.bits / 8);
    const bool big = tiledBytes > (int64_t{3} << 30);
    TIFFSetErrorHandler(quietTiff);
    TIFFSetWarningHandler(quietTiff);
    registerTiffTags();
    errno = 0;
    const int fd = openForWriting(path);
    if (fd < 0) throw writeFailure(name_);
    // From here on TIFFClose closes fd; a failed open leaves it to us.
    tif_ = TIFFFdOpen(fd, name_.c_str(), big ? "w8" : "w");
    if (!tif_) {
      const int error = errno;
      close(fd);
      errno = error;
      throw writeFailure(name_);
    }
    if (!describeLayout(tif_, shape, t, tileWidth_, tileHeight_) || !describeMeaning(tif_, shape)) {
      TIFFClose(tif_);
      tif_ = nullptr;
      throw Failure("cannot describe the image to libtiff");
    }
    tilesAcross_ = (shape.width + tileWidth_ - 1) / tileWidth_;
    tilesPerPlane_ = tilesAcross_ * ((shape.height + tileHeight_ - 1) / tileHeight_);
    bands_.resize(shape.planes ? shape.names.size() : 1);
    if (shape.compression != TiffCompression::kNone) startCompressors(t);
  }
  TiffSink(const TiffSink&) = delete;
  TiffSink& operator=(const TiffSink&) = delete;
  ~TiffSink() override {
    compressors_.reset();
    if (tif_) TIFFClose(tif_);
  }
  int64_t tileWidth() const override { return tileWidth_; }
  int64_t tileHeight() const override { return tileHeight_; }
  void writeTile(int64_t x, int64_t y, uint8_t* tile) override { writePlaneTile(0, x, y, tile); }
  void writePlaneTile(int64_t plane, int64_t x, int64_t y, uint8_t* tile) override {
    zeroPastImage(tile, x, y);
    if (compressors_) {
      const int64_t index =
          plane * tilesPerPlane_ + y / tileHeight_ * tilesAcross_ + x / tileWidth_;
      compressors_->add(static_cast<uint32_t>(index),
                        std::vector<uint8_t>(tile, tile + tileBytes()));
      return;
    }
    errno = 0;
    if (TIFFWriteTile(tif_, tile, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0,
                      static_cast<uint16_t>(plane)) < 0)
      throw writeFailure(name_);
  }
  void writeLines(const uint8_t* lines, int64_t rows) override { writePlaneLines(0, lines, rows); }
  void writePlaneLines(int64_t plane, const uint8_t* lines, int64_t rows) override {
    Band& band = bands_[static_cast<size_t>(plane)];
    if (band.lines.empty()) band.lines.resize(static_cast<size_t>(tileHeight_ * lineBytes_));
    if (tile_.empty()) tile_.resize(static_cast<size_t>(tileBytes()));
    while (rows > 0) {
      const int64_t take = std::min(rows, tileHeight_ - band.rows);
      std::memcpy(band.lines.data() + band.rows * lineBytes_, lines,
                  static_cast<size_t>(take * lineBytes_));
      band.rows += take;
      lines += take * lineBytes_;
      rows -= take;
      if (band.rows == tileHeight_ || band.top + band.rows == shape_.height) writeBand(plane);
    }
  }
  void finish() override {
    for (size_t plane = 0; plane < bands_.size(); ++plane)
      if (bands_[plane].rows > 0) writeBand(static_cast<int64_t>(plane));
    if (compressors_) compressors_->finish();
    compressors_.reset();
    errno = 0;
    const bool ok = TIFFFlush(tif_) == 1;
    if (!ok) throw writeFailure(name_);
    TIFFClose(tif_);
    tif_ = nullptr;
  }

 private:
  int64_t tileBytes() const { return tileWidth_ * tileHeight_ * pixelBytes_; }

  void startCompressors(const TiffType& t) {
    TileFormat format;
    format.width = static_cast<uint32_t>(tileWidth_);
    format.height = static_cast<uint32_t>(tileHeight_);
    format.samples = static_cast<uint16_t>(shape_.planes ? 1 : shape_.names.size());
    format.bits = t.bits;
    format.sampleFormat = t.format;
    format.compression = tiffCodec(shape_.compression);
    const size_t threads = compressionThreads();
    const auto ahead = static_cast<size_t>(
        std::clamp<int64_t>(kCompressionAhead / std::max<int64_t>(tileBytes(), 1), 2,
                            static_cast<int64_t>(2 * threads)));
    compressors_ = std::make_unique<TileCompressors>(
        format, threads, ahead, [this](uint32_t index, const std::vector<uint8_t>& bytes) {
          errno = 0;
          if (TIFFWriteRawTile(tif_, index, const_cast<uint8_t*>(bytes.data()),
                               static_cast<tmsize_t>(bytes.size())) < 0)
            throw writeFailure(name_);
        });
  }

  // A TIFF tile is always whole; what lies past the image is written as zeros.
  void zeroPastImage(uint8_t* tile, int64_t x, int64_t y) const {
    const int64_t tileLine = tileWidth_ * pixelBytes_;
    const int64_t rows = std::min(tileHeight_, shape_.height - y);
    const int64_t kept = std::min(tileWidth_, shape_.width - x) * pixelBytes_;
    if (kept < tileLine)
      for (int64_t i = 0; i < rows; ++i)
        std::memset(tile + i * tileLine + kept, 0, static_cast<size_t>(tileLine - kept));
    std::memset(tile + rows * tileLine, 0, static_cast<size_t>((tileHeight_ - rows) * tileLine));
  }

  // Writes a plane's band as tiles; a plane written to the image's end
  // gives its band's memory back.
  void writeBand(int64_t plane) {
    Band& band = bands_[static_cast<size_t>(plane)];
    const int64_t tileLine = tileWidth_ * pixelBytes_;
    for (int64_t x0 = 0; x0 < shape_.width; x0 += tileWidth_) {
      const int64_t copy = std::min(tileWidth_, shape_.width - x0) * pixelBytes_;
      for (int64_t i = 0; i < band.rows; ++i)
        std::memcpy(tile_.data() + i * tileLine,
                    band.lines.data() + i * lineBytes_ + x0 * pixelBytes_,
                    static_cast<size_t>(copy));
      writePlaneTile(plane, x0, band.top, tile_.data());
    }
    band.top += band.rows;
    band.rows = 0;
    if (band.top >= shape_.height) std::vector<uint8_t>().swap(band.lines);
  }

  // Up to one tile height of a plane's image lines, once lines come.
  struct Band {
    std::vector<uint8_t> lines;
    int64_t rows = 0;
    int64_t top = 0;
  };

  TiffShape shape_;
  std::string name_;
  TIFF* tif_ = nullptr;
  int64_t pixelBytes_ = 0;
  int64_t lineBytes_ = 0;
  int64_t tileWidth_ = 0;
  int64_t tileHeight_ = 0;
  int64_t tilesAcross_ = 0;
  int64_t tilesPerPlane_ = 0;
  std::unique_ptr<TileCompressors> compressors_;  // for a compressed TIFF
  std::vector<Band> bands_;                       // one a plane
  std::vector<uint8_t> tile_;
};

}  // namespace

TiffCompression tiffCompressionNamed(const std::string& name) {
  const std::pair<const char*, TiffCompression> codecs[] = {{"none", TiffCompression::kNone},
                                                            {"deflate", TiffCompression::kDeflate},
                                                            {"zstd", TiffCompression::kZstd},
                                                            {"lzw", TiffCompression::kLzw}};
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& [word, codec] : codecs) {
    if (lower != word) continue;
    if (!TIFFIsCODECConfigured(tiffCodec(codec)))
      throw Failure("this libtiff has no " + name + " codec; choose another --compress");
    return codec;
  }
  throw UsageError("--compress takes none, deflate, zstd or lzw, not " + name);
}

void checkTiffSampleCount(size_t samples) {
  if (samples > 65535)
    throw Failure("image too large for TIFF: " + std::to_string(samples) +
                  " layers, of at most 65535; choose some with --layers");
}

std::unique_ptr<TiffImageSink> openTiff(const std::string& path, const std::string& name,
                                        const TiffShape& shape) {
  checkTiffSampleCount(shape.names.size());
  if (shape.width > UINT32_MAX || shape.height > UINT32_MAX || shape.tileWidth > UINT32_MAX / 2 ||
      shape.tileHeight > UINT32_MAX / 2)
    throw Failure("image too large for TIFF");
  return std::make_unique<TiffSink>(path, name, shape);
}

}  // namespace fithost
