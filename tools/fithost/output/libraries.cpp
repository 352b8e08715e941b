#include "output/libraries.h"

#include <dlfcn.h>
#include <geotiff/geotiff.h>
#include <geotiff/xtiffio.h>
#include <proj.h>
#include <tiffio.h>
#include <zlib.h>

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
    case OutputLibrary::kProj:
      return FITHOST_PROJ_SONAME;
    case OutputLibrary::kZlib:
      break;
  }
  return FITHOST_ZLIB_SONAME;
}

// The library's handle, opened once for the run and never closed.
void* handleOf(OutputLibrary library) {
  static std::mutex lock;
  static void* handles[4] = {};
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
// library is an enumerator's name and name a function's, so neither can
// stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FITHOST_REAL(library, name) \
  static const auto real =          \
      fithost::symbolOf<decltype(&name)>(fithost::OutputLibrary::library, #name)
// NOLINTEND(bugprone-macro-parentheses)

extern "C" {

TIFF* TIFFOpen(const char* path, const char* mode) {
  FITHOST_REAL(kTiff, TIFFOpen);
  return real(path, mode);
}
TIFF* TIFFFdOpen(int fd, const char* name, const char* mode) {
  FITHOST_REAL(kTiff, TIFFFdOpen);
  return real(fd, name, mode);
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
tmsize_t TIFFWriteTile(TIFF* tif, void* buf, uint32_t x, uint32_t y, uint32_t z, uint16_t s) {
  FITHOST_REAL(kTiff, TIFFWriteTile);
  return real(tif, buf, x, y, z, s);
}
tmsize_t TIFFWriteRawTile(TIFF* tif, uint32_t tile, void* data, tmsize_t cc) {
  FITHOST_REAL(kTiff, TIFFWriteRawTile);
  return real(tif, tile, data, cc);
}
tmsize_t TIFFWriteEncodedTile(TIFF* tif, uint32_t tile, void* data, tmsize_t cc) {
  FITHOST_REAL(kTiff, TIFFWriteEncodedTile);
  return real(tif, tile, data, cc);
}
TIFF* TIFFClientOpen(const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                     TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close,
                     TIFFSizeProc size, TIFFMapFileProc map, TIFFUnmapFileProc unmap) {
  FITHOST_REAL(kTiff, TIFFClientOpen);
  return real(name, mode, handle, read, write, seek, close, size, map, unmap);
}
int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
  FITHOST_REAL(kTiff, TIFFVGetField);
  return real(tif, tag, ap);
}
int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
  va_list ap;
  va_start(ap, tag);
  const int result = TIFFVGetField(tif, tag, ap);
  va_end(ap);
  return result;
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
  // The branches differ in the type va_arg takes, which the clone check does not see.
  // NOLINTBEGIN(bugprone-branch-clone)
  if (count == 1 && type == TYPE_SHORT)
    result = real(gtif, key, type, count, va_arg(values, int));
  else if (count == 1 && type == TYPE_DOUBLE)
    result = real(gtif, key, type, count, va_arg(values, double));
  else
    result = real(gtif, key, type, count, va_arg(values, void*));
  // NOLINTEND(bugprone-branch-clone)
  va_end(values);
  return result;
}

int deflateInit2_(z_streamp z, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int streamSize) {
  FITHOST_REAL(kZlib, deflateInit2_);
  return real(z, level, method, windowBits, memLevel, strategy, version, streamSize);
}
int deflate(z_streamp z, int flush) {
  FITHOST_REAL(kZlib, deflate);
  return real(z, flush);
}
int deflateEnd(z_streamp z) {
  FITHOST_REAL(kZlib, deflateEnd);
  return real(z);
}
uLong deflateBound(z_streamp z, uLong sourceLength) {
  FITHOST_REAL(kZlib, deflateBound);
  return real(z, sourceLength);
}
uLong adler32(uLong adler, const Bytef* data, uInt length) {
  FITHOST_REAL(kZlib, adler32);
  return real(adler, data, length);
}
uLong adler32_combine(uLong first, uLong second, z_off_t secondLength) {
  FITHOST_REAL(kZlib, adler32_combine);
  return real(first, second, secondLength);
}
uLong crc32(uLong crc, const Bytef* data, uInt length) {
  FITHOST_REAL(kZlib, crc32);
  return real(crc, data, length);
}

// PROJ, for convert --srs: the functions output/crs.cpp calls.
PJ_CONTEXT* proj_context_create(void) {
  FITHOST_REAL(kProj, proj_context_create);
  return real();
}
PJ_CONTEXT* proj_context_destroy(PJ_CONTEXT* ctx) {
  FITHOST_REAL(kProj, proj_context_destroy);
  return real(ctx);
}
PJ_LOG_LEVEL proj_log_level(PJ_CONTEXT* ctx, PJ_LOG_LEVEL log_level) {
  FITHOST_REAL(kProj, proj_log_level);
  return real(ctx, log_level);
}
PJ* proj_create(PJ_CONTEXT* ctx, const char* definition) {
  FITHOST_REAL(kProj, proj_create);
  return real(ctx, definition);
}
PJ* proj_destroy(PJ* P) {
  FITHOST_REAL(kProj, proj_destroy);
  return real(P);
}
int proj_is_crs(const PJ* object) {
  FITHOST_REAL(kProj, proj_is_crs);
  return real(object);
}
PJ_TYPE proj_get_type(const PJ* object) {
  FITHOST_REAL(kProj, proj_get_type);
  return real(object);
}
PJ* proj_get_source_crs(PJ_CONTEXT* ctx, const PJ* obj) {
  FITHOST_REAL(kProj, proj_get_source_crs);
  return real(ctx, obj);
}
const char* proj_get_name(const PJ* object) {
  FITHOST_REAL(kProj, proj_get_name);
  return real(object);
}
const char* proj_get_id_auth_name(const PJ* object, int index) {
  FITHOST_REAL(kProj, proj_get_id_auth_name);
  return real(object, index);
}
const char* proj_get_id_code(const PJ* object, int index) {
  FITHOST_REAL(kProj, proj_get_id_code);
  return real(object, index);
}
PJ_OBJ_LIST* proj_identify(PJ_CONTEXT* ctx, const PJ* obj, const char* auth_name,
                           const char* const* options, int** out_confidence) {
  FITHOST_REAL(kProj, proj_identify);
  return real(ctx, obj, auth_name, options, out_confidence);
}
int proj_list_get_count(const PJ_OBJ_LIST* result) {
  FITHOST_REAL(kProj, proj_list_get_count);
  return real(result);
}
PJ* proj_list_get(PJ_CONTEXT* ctx, const PJ_OBJ_LIST* result, int index) {
  FITHOST_REAL(kProj, proj_list_get);
  return real(ctx, result, index);
}
void proj_list_destroy(PJ_OBJ_LIST* result) {
  FITHOST_REAL(kProj, proj_list_destroy);
  real(result);
}
void proj_int_list_destroy(int* list) {
  FITHOST_REAL(kProj, proj_int_list_destroy);
  real(list);
}

}  // extern "C"
