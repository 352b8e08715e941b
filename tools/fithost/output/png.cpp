#include "output/png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>

namespace fithost {
namespace {

// A PNG quick-look favours speed: on an 8192 x 8192 RGB u8 image zlib level
// 1 with libpng's adaptive per-row filters wrote 53 MB/s against 29 MB/s at
// the default level 6, for files 13% larger; levels 2 and 3 gained under 0.5%.
constexpr int kPngZlibLevel = 1;

// libpng reports errors by longjmp; each call that may fail runs in a
// function of its own with only plain locals, so the jump skips no destructor.
bool pngStart(png_structp png, png_infop info, FILE* out, const PngShape& s, int colorType) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, out);
  png_set_compression_level(png, kPngZlibLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height),
               s.depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (s.depth == 16) png_set_swap(png);    // the lines are little-endian, PNG is big-endian
  if (s.depth == 1) png_set_packing(png);  // the lines hold a byte per 1-bit sample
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

int pngColorType(const PngShape& s) {
  if (s.samples <= 2) return s.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
  return s.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
}

// libpng's own handlers print; fithost says what failed itself, in its own form.
void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

// A FILE open for writing, closed at scope end unless finish takes it.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using OutFile = std::unique_ptr<FILE, FileCloser>;

// Opens path for writing; the write failure naming name (and errno's reason)
// when it cannot.
OutFile openOutFile(const std::string& path, const std::string& name) {
  errno = 0;
  OutFile out(std::fopen(path.c_str(), "wb"));
  if (!out) throw writeFailure(name);
  return out;
}

// libpng's write and info structs, destroyed together at scope end.
class PngStructs {
 public:
  PngStructs()
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, ignoreWarning)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngStructs() {
    if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
  }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;
  // Null when libpng could not make them.
  png_structp png() const { return info_ ? png_ : nullptr; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The members own the file and libpng's structs, so a constructor that
// throws leaves nothing open; the structs go before the file closes.
class PngSink : public ImageSink {
 public:
  PngSink(const std::string& path, const std::string& name, const PngShape& shape)
      : name_(name),
        lineBytes_(shape.width * shape.samples * (shape.depth == 16 ? 2 : 1)),
        out_(openOutFile(path, name)) {
    if (!structs_.png() ||
        !pngStart(structs_.png(), structs_.info(), out_.get(), shape, pngColorType(shape)))
      throw Failure("cannot start the PNG");
  }
  void writeLines(const uint8_t* lines, int64_t rows) override {
    errno = 0;
    for (int64_t i = 0; i < rows; ++i)
      if (!pngRow(structs_.png(), lines + i * lineBytes_)) throw writeFailure(name_);
  }
  void finish() override {
    errno = 0;
    const bool ok = pngEnd(structs_.png()) && std::fflush(out_.get()) == 0;
    const int error = errno;
    const bool closed = std::fclose(out_.release()) == 0;
    if (!ok || !closed) {
      if (error) errno = error;
      throw writeFailure(name_);
    }
  }

 private:
  std::string name_;
  int64_t lineBytes_;
  OutFile out_;
  PngStructs structs_;
};

}  // namespace

std::unique_ptr<ImageSink> openPng(const std::string& path, const std::string& name,
                                   const PngShape& shape) {
  if (shape.width > PNG_UINT_31_MAX || shape.height > PNG_UINT_31_MAX)
    throw Failure("image too large for PNG; write a .tif instead");
  return std::make_unique<PngSink>(path, name, shape);
}

}  // namespace fithost
