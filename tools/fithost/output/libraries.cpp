#include "output/libraries.h"

#include <dlfcn.h>
#include <geotiff/geotiff.h>
#include <geotiff/xtiffio.h>
#include <png.h>
#include <tiffio.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "base/failure.h"

namespace fithost {
namespace {

// The sonames the build found, as the dynamic loader knows them.
const char* sonameOf(OutputLibrary library) {
  switch (library) {
    case OutputLibrary::kTiff:
      return FITHOST_TIFF_SONAME;
    case OutputLibrary::kGeoTiff:
      return FITHOST_GEOTIFF_SONAME;
    case OutputLibrary::kPng:
      break;
  }
  return FITHOST_PNG_SONAME;
}

// The library's handle, opened once for the run and never closed.
void* handleOf(OutputLibrary library) {
  static std::mutex lock;
  static void* handles[3] = {};
  const std::lock_guard<std::mutex> hold(lock);
  void*& handle = handles[static_cast<int>(library)];
  if (!handle) handle = dlopen(sonameOf(library), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw Failure(std::string("cannot load ") + sonameOf(library) + ": " + (why ? why : "unknown"));
  }
  return handle;
}

// The library's own function called name, of the type Fn.
template <typename Fn>
Fn symbolOf(OutputLibrary library, const char* name) {
  void* handle = handleOf(library);
  void* found = dlsym(handle, name);
  if (!found)
    throw Failure(std::string("cannot load ") + sonameOf(library) + ": it has no " + name);
  return reinterpret_cast<Fn>(found);
}

}  // namespace

void loadOutputLibrary(OutputLibrary library) { handleOf(library); }

}  // namespace fithost

// Each forwarder finds its function once, in its own library (not in this
// program, where the same name is the forwarder).
#define FITHOST_REAL(library, name) \
  static const auto real =          \
      fithost::symbolOf<decltype(&name)>(fithost::OutputLibrary::library, #name)

extern "C" {

TIFF* TIFFOpen(const char* path, const char* mode) {
  FITHOST_REAL(kTiff, TIFFOpen);
  return real(path, mode);
}
void TIFFClose(TIFF* tif) {
  FITHOST_REAL(kTiff, TIFFClose);
  real(tif);
}
int TIFFFlush(TIFF* tif) {
  FITHOST_REAL(kTiff, TIFFFlush);
  return real(tif);
}
int TIFFIsCODECConfigured(uint16_t scheme) {
  FITHOST_REAL(kTiff, TIFFIsCODECConfigured);
  return real(scheme);
}
int TIFFMergeFieldInfo(TIFF* tif, const TIFFFieldInfo info[], uint32_t n) {
  FITHOST_REAL(kTiff, TIFFMergeFieldInfo);
  return real(tif, info, n);
}
TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
  FITHOST_REAL(kTiff, TIFFSetErrorHandler);
  return real(handler);
}
TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
  FITHOST_REAL(kTiff, TIFFSetWarningHandler);
  return real(handler);
}
TIFFExtendProc TIFFSetTagExtender(TIFFExtendProc extender) {
  FITHOST_REAL(kTiff, TIFFSetTagExtender);
  return real(extender);
}
int TIFFVSetField(TIFF* tif, uint32_t tag, va_list values) {
  FITHOST_REAL(kTiff, TIFFVSetField);
  return real(tif, tag, values);
}
int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
  va_list values;
  va_start(values, tag);
  const int result = TIFFVSetField(tif, tag, values);
  va_end(values);
  return result;
}
tmsize_t TIFFWriteTile(TIFF* tif, void* data, uint32_t x, uint32_t y, uint32_t z, uint16_t s) {
  FITHOST_REAL(kTiff, TIFFWriteTile);
  return real(tif, data, x, y, z, s);
}

void XTIFFInitialize(void) {
  FITHOST_REAL(kGeoTiff, XTIFFInitialize);
  real();
}
GTIF* GTIFNew(void* tif) {
  FITHOST_REAL(kGeoTiff, GTIFNew);
  return real(tif);
}
void GTIFFree(GTIF* gtif) {
  FITHOST_REAL(kGeoTiff, GTIFFree);
  real(gtif);
}
int GTIFWriteKeys(GTIF* gtif) {
  FITHOST_REAL(kGeoTiff, GTIFWriteKeys);
  return real(gtif);
}
// The key's one value is passed on as GTIFKeySet reads it: a single short
// as an int, a single double, or else (text, or several values) a pointer.
int GTIFKeySet(GTIF* gtif, geokey_t key, tagtype_t type, int count, ...) {
  FITHOST_REAL(kGeoTiff, GTIFKeySet);
  va_list values;
  va_start(values, count);
  int result = 0;
  if (count == 1 && type == TYPE_SHORT)
    result = real(gtif, key, type, count, va_arg(values, int));
  else if (count == 1 && type == TYPE_DOUBLE)
    result = real(gtif, key, type, count, va_arg(values, double));
  else
    result = real(gtif, key, type, count, va_arg(values, void*));
  va_end(values);
  return result;
}

png_structp png_create_write_struct(png_const_charp version, png_voidp error, png_error_ptr onError,
                                    png_error_ptr onWarning) {
  FITHOST_REAL(kPng, png_create_write_struct);
  return real(version, error, onError, onWarning);
}
png_infop png_create_info_struct(png_const_structrp png) {
  FITHOST_REAL(kPng, png_create_info_struct);
  return real(png);
}
void png_destroy_write_struct(png_structpp png, png_infopp info) {
  FITHOST_REAL(kPng, png_destroy_write_struct);
  real(png, info);
}
jmp_buf* png_set_longjmp_fn(png_structrp png, png_longjmp_ptr jump, size_t size) {
  FITHOST_REAL(kPng, png_set_longjmp_fn);
  return real(png, jump, size);
}
void png_init_io(png_structrp png, png_FILE_p file) {
  FITHOST_REAL(kPng, png_init_io);
  real(png, file);
}
void png_set_compression_level(png_structrp png, int level) {
  FITHOST_REAL(kPng, png_set_compression_level);
  real(png, level);
}
void png_set_filter(png_structrp png, int method, int filters) {
  FITHOST_REAL(kPng, png_set_filter);
  real(png, method, filters);
}
void png_set_IHDR(png_const_structrp png, png_inforp info, png_uint_32 width, png_uint_32 height,
                  int depth, int colourType, int interlace, int compression, int filter) {
  FITHOST_REAL(kPng, png_set_IHDR);
  real(png, info, width, height, depth, colourType, interlace, compression, filter);
}
void png_write_info(png_structrp png, png_const_inforp info) {
  FITHOST_REAL(kPng, png_write_info);
  real(png, info);
}
void png_set_swap(png_structrp png) {
  FITHOST_REAL(kPng, png_set_swap);
  real(png);
}
void png_set_packing(png_structrp png) {
  FITHOST_REAL(kPng, png_set_packing);
  real(png);
}
void png_write_row(png_structrp png, png_const_bytep row) {
  FITHOST_REAL(kPng, png_write_row);
  real(png, row);
}
void png_write_end(png_structrp png, png_inforp info) {
  FITHOST_REAL(kPng, png_write_end);
  real(png, info);
}

}  // extern "C"
