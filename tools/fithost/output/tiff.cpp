#include "output/tiff.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/failure.h"
#include "base/sample_types.h"
#include "common/layers.h"
#include "output/geotiff.h"
#include "output/output_file.h"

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
         TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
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

// Writes tiles as they come, or collects a band of lines one tile high and
// writes it as a row of tiles.
class TiffSink : public TiffImageSink {
 public:
  TiffSink(const std::string& path, const std::string& name, const TiffShape& shape)
      : shape_(shape), name_(name) {
    const TiffType t = tiffType(shape.pixelType);
    pixelBytes_ = static_cast<int64_t>(shape.names.size()) * (t.bits / 8);
    lineBytes_ = shape.width * pixelBytes_;
    tileWidth_ = roundUpTo16(shape.tileWidth);
    tileHeight_ = roundUpTo16(shape.tileHeight);
    // Classic TIFF offsets are 32-bit; larger files go to BigTIFF. A file's
    // size is its whole tiles, padding included, not the image alone.
    const int64_t tiledBytes = (shape.width + tileWidth_ - 1) / tileWidth_ * tileWidth_ *
                               ((shape.height + tileHeight_ - 1) / tileHeight_ * tileHeight_) *
                               pixelBytes_;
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
  }
  TiffSink(const TiffSink&) = delete;
  TiffSink& operator=(const TiffSink&) = delete;
  ~TiffSink() override {
    if (tif_) TIFFClose(tif_);
  }
  int64_t tileWidth() const override { return tileWidth_; }
  int64_t tileHeight() const override { return tileHeight_; }
  void writeTile(int64_t x, int64_t y, uint8_t* tile) override {
    zeroPastImage(tile, x, y);
    errno = 0;
    if (TIFFWriteTile(tif_, tile, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0) < 0)
      throw writeFailure(name_);
  }
  void writeLines(const uint8_t* lines, int64_t rows) override {
    if (band_.empty()) {
      band_.resize(static_cast<size_t>(tileHeight_ * lineBytes_));
      tile_.resize(static_cast<size_t>(tileWidth_ * tileHeight_ * pixelBytes_));
    }
    while (rows > 0) {
      const int64_t take = std::min(rows, tileHeight_ - bandRows_);
      std::memcpy(band_.data() + bandRows_ * lineBytes_, lines,
                  static_cast<size_t>(take * lineBytes_));
      bandRows_ += take;
      lines += take * lineBytes_;
      rows -= take;
      if (bandRows_ == tileHeight_) writeBand();
    }
  }
  void finish() override {
    if (bandRows_ > 0) writeBand();
    errno = 0;
    const bool ok = TIFFFlush(tif_) == 1;
    if (!ok) throw writeFailure(name_);
    TIFFClose(tif_);
    tif_ = nullptr;
  }

 private:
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

  // Writes the band as tiles.
  void writeBand() {
    const int64_t tileLine = tileWidth_ * pixelBytes_;
    for (int64_t x0 = 0; x0 < shape_.width; x0 += tileWidth_) {
      const int64_t copy = std::min(tileWidth_, shape_.width - x0) * pixelBytes_;
      for (int64_t i = 0; i < bandRows_; ++i)
        std::memcpy(tile_.data() + i * tileLine, band_.data() + i * lineBytes_ + x0 * pixelBytes_,
                    static_cast<size_t>(copy));
      writeTile(x0, bandTop_, tile_.data());
    }
    bandTop_ += bandRows_;
    bandRows_ = 0;
  }

  TiffShape shape_;
  std::string name_;
  TIFF* tif_ = nullptr;
  int64_t pixelBytes_ = 0;
  int64_t lineBytes_ = 0;
  int64_t tileWidth_ = 0;
  int64_t tileHeight_ = 0;
  std::vector<uint8_t> band_;  // up to one tile height of image lines, once lines come
  std::vector<uint8_t> tile_;
  int64_t bandRows_ = 0;
  int64_t bandTop_ = 0;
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

std::unique_ptr<TiffImageSink> openTiff(const std::string& path, const std::string& name,
                                        const TiffShape& shape) {
  if (shape.width > UINT32_MAX || shape.height > UINT32_MAX || shape.names.size() > 65535 ||
      shape.tileWidth > UINT32_MAX / 2 || shape.tileHeight > UINT32_MAX / 2)
    throw Failure("image too large for TIFF");
  return std::make_unique<TiffSink>(path, name, shape);
}

}  // namespace fithost
