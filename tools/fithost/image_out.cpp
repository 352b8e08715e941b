#include "image_out.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "failure.h"
#include "files.h"
#include "pixel_types.h"

namespace fithost {
namespace {

bool endsWith(const std::string& path, const char* suffix) {
  const std::string s = suffix;
  if (path.size() < s.size()) return false;
  return std::equal(s.rbegin(), s.rend(), path.rbegin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

struct TiffType {
  uint16_t bits;
  uint16_t format;
};

TiffType tiffType(const std::string& name) {
  const PixelType* t = findPixelType(name);
  if (!t) throw Failure("no TIFF sample format for pixel type " + name);
  const uint16_t format = t->kind == SampleKind::kFloat    ? SAMPLEFORMAT_IEEEFP
                          : t->kind == SampleKind::kSigned ? SAMPLEFORMAT_INT
                                                           : SAMPLEFORMAT_UINT;
  return {static_cast<uint16_t>(t->bytes * 8), format};
}

// What failed and why: errno names the cause of a failed write or open.
Failure writeFailure(const std::string& name) {
  const int error = errno;
  return Failure("writing " + name + " failed" + (error ? ": " + reasonOf(error) : ""));
}

// libtiff's messages would name the temporary file; fithost says what failed itself.
void quietTiff(const char*, const char*, va_list) {}

class TiffSink : public ImageSink {
 public:
  TiffSink(const std::string& path, const std::string& name, const ImageShape& shape)
      : shape_(shape), name_(name) {
    const TiffType t = tiffType(shape.pixelType);
    lineBytes_ = shape.width * shape.samples * (t.bits / 8);
    // Classic TIFF offsets are 32-bit; larger images go to BigTIFF.
    const bool big = lineBytes_ * shape.height > (int64_t{3} << 30);
    TIFFSetErrorHandler(quietTiff);
    TIFFSetWarningHandler(quietTiff);
    errno = 0;
    tif_ = TIFFOpen(path.c_str(), big ? "w8" : "w");
    if (!tif_) throw writeFailure(name_);
    const int color = shape.rgb && shape.samples >= 3 ? 3 : 1;
    std::vector<uint16_t> extra(static_cast<size_t>(shape.samples - color),
                                EXTRASAMPLE_UNSPECIFIED);
    bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(shape.width)) &&
              TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(shape.height)) &&
              TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(shape.samples)) &&
              TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, t.bits) &&
              TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, t.format) &&
              TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                           color == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif_, TIFFTAG_SOFTWARE, "fithost") &&
              TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif_, 0));
    if (ok && !extra.empty())
      ok = TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()),
                        extra.data());
    if (!ok) {
      TIFFClose(tif_);
      tif_ = nullptr;
      throw Failure("cannot describe the image to libtiff");
    }
  }
  ~TiffSink() override {
    if (tif_) TIFFClose(tif_);
  }
  void writeLines(const uint8_t* lines, int64_t rows) override {
    for (int64_t i = 0; i < rows; ++i, ++row_) {
      auto* line = const_cast<uint8_t*>(lines + i * lineBytes_);
      errno = 0;
      if (TIFFWriteScanline(tif_, line, static_cast<uint32_t>(row_), 0) < 0)
        throw writeFailure(name_);
    }
  }
  void finish() override {
    errno = 0;
    const bool ok = TIFFFlush(tif_) == 1;
    if (!ok) throw writeFailure(name_);
    TIFFClose(tif_);
    tif_ = nullptr;
  }

 private:
  ImageShape shape_;
  std::string name_;
  TIFF* tif_ = nullptr;
  int64_t lineBytes_ = 0;
  int64_t row_ = 0;
};

// libpng reports errors by longjmp; each call that may fail runs in a
// function of its own with only plain locals, so the jump skips no destructor.
bool pngStart(png_structp png, png_infop info, FILE* out, const ImageShape& s, int depth,
              int colorType) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
               depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (depth == 16) png_set_swap(png);  // the lines are little-endian, PNG is big-endian
  return true;
}

bool pngRow(png_structp png, const uint8_t* line) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, line);
  return true;
}

bool pngEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

class PngSink : public ImageSink {
 public:
  PngSink(const std::string& path, const std::string& name, const ImageShape& shape, int depth)
      : name_(name) {
    const int colorType = shape.samples == 1   ? PNG_COLOR_TYPE_GRAY
                          : shape.samples == 3 ? PNG_COLOR_TYPE_RGB
                                               : PNG_COLOR_TYPE_RGB_ALPHA;
    lineBytes_ = shape.width * shape.samples * (depth / 8);
    errno = 0;
    out_ = std::fopen(path.c_str(), "wb");
    if (!out_) throw writeFailure(name_);
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_ || !pngStart(png_, info_, out_, shape, depth, colorType))
      throw Failure("cannot start the PNG");
  }
  ~PngSink() override {
    if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
    if (out_) std::fclose(out_);
  }
  void writeLines(const uint8_t* lines, int64_t rows) override {
    errno = 0;
    for (int64_t i = 0; i < rows; ++i)
      if (!pngRow(png_, lines + i * lineBytes_)) throw writeFailure(name_);
  }
  void finish() override {
    errno = 0;
    const bool ok = pngEnd(png_) && std::fflush(out_) == 0;
    const int error = errno;
    const bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!ok || !closed) {
      if (error) errno = error;
      throw writeFailure(name_);
    }
  }

 private:
  std::string name_;
  FILE* out_ = nullptr;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int64_t lineBytes_ = 0;
};

}  // namespace

bool isTiffName(const std::string& path) {
  return endsWith(path, ".tif") || endsWith(path, ".tiff");
}
bool isPngName(const std::string& path) { return endsWith(path, ".png"); }

std::unique_ptr<ImageSink> openTiff(const std::string& path, const std::string& name,
                                    const ImageShape& shape) {
  if (shape.width > UINT32_MAX || shape.height > UINT32_MAX || shape.samples > 65535)
    throw Failure("image too large for TIFF");
  return std::make_unique<TiffSink>(path, name, shape);
}

std::unique_ptr<ImageSink> openPng(const std::string& path, const std::string& name,
                                   const ImageShape& shape) {
  const int depth = shape.pixelType == "u8" ? 8 : shape.pixelType == "u16" ? 16 : 0;
  if (depth == 0)
    throw Failure("PNG cannot hold pixel type " + shape.pixelType +
                  " (only u8 and u16); write a .tif instead");
  if (shape.samples != 1 && shape.samples != 3 && shape.samples != 4)
    throw Failure("PNG takes 1, 3 or 4 layers, not " + std::to_string(shape.samples) +
                  "; choose layers with --layers or write a .tif instead");
  if (shape.width > PNG_UINT_31_MAX || shape.height > PNG_UINT_31_MAX)
    throw Failure("image too large for PNG; write a .tif instead");
  return std::make_unique<PngSink>(path, name, shape, depth);
}

}  // namespace fithost
