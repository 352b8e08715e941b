#include "writing/create_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/descriptor.h"
#include "cpl_string.h"
#include "format/colour_models.h"
#include "format/layout.h"
#include "format/pixel_types.h"
#include "format/writer.h"
#include "reading/dataset.h"
#include "writing/beside_file.h"
#include "writing/set_aside.h"

namespace fitgdal {

const char* const kCreationOptions =
    "<CreationOptionList>"
    "  <Option name='INTERLEAVE' type='string-select' default='BIP' description='How the bands "
    "are stored: by pixel, by line or band by band'>"
    "    <Value>BIP</Value><Value>BIL</Value><Value>BSQ</Value>"
    "  </Option>"
    "  <Option name='BLOCKXSIZE' type='int' default='256' description='Tile width'/>"
    "  <Option name='BLOCKYSIZE' type='int' default='256' description='Tile height'/>"
    "  <Option name='TILE_CHANNELS' type='int' default='1' description='BSQ: how many bands "
    "are stored together at each tile position'/>"
    "  <Option name='COLOR_MODEL' type='int' description='Colour model code of the header "
    "(default: from the bands: 2 grey, 13 grey and alpha, 3 RGB, 5 RGBA, 9 BGR, 10 ABGR, 11 "
    "other)'/>"
    "  <Option name='COORDINATE_SPACE' type='int' min='1' max='8' default='1' "
    "description='Corner and direction of the first stored row'/>"
    "  <Option name='NBITS' type='int' description='1 stores Byte bands as 1-bit samples'/>"
    "  <Option name='PIXELTYPE' type='string-select' description='SIGNEDBYTE stores Byte bands "
    "as signed 8-bit samples'>"
    "    <Value>DEFAULT</Value><Value>SIGNEDBYTE</Value>"
    "  </Option>"
    "</CreationOptionList>";

const char* const kCreationDataTypes = "Byte UInt16 Int16 UInt32 Int32 Float32 Float64";

namespace {

// What a GDAL data type is stored as; Byte also as s8 or u1 when asked.
struct StoredType {
  GDALDataType type;
  const char* name;  // the pixel type's name in the format's table
};
constexpr StoredType kStoredTypes[] = {
    {GDT_Byte, "u8"},   {GDT_UInt16, "u16"},  {GDT_Int16, "s16"},  {GDT_UInt32, "u32"},
    {GDT_Int32, "s32"}, {GDT_Float32, "f32"}, {GDT_Float64, "f64"}};

int32_t pixelTypeIndexNamed(const char* name) {
  for (size_t i = 0; i < fit::kPixelTypes.size(); ++i)
    if (std::strcmp(fit::kPixelTypes[i].name, name) == 0) return static_cast<int32_t>(i);
  return -1;
}

// Fails the copy with a message of the driver's.
std::nullptr_t refuse(CPLErrorNum number, const char* format, ...) CPL_PRINT_FUNC_FORMAT(2, 3);
std::nullptr_t refuse(CPLErrorNum number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  CPLErrorV(CE_Failure, number, format, args);
  va_end(args);
  return nullptr;
}

// The value of an integer option, its default when absent; nullopt after a
// CPLError for a value that is not a whole number or is negative. No option
// takes a negative value, and -1 would pass for the writer's own choice.
std::optional<int64_t> integerOption(char** options, const char* name, int64_t fallback) {
  const char* text = CSLFetchNameValue(options, name);
  if (!text) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') {
    CPLError(CE_Failure, CPLE_IllegalArg, "LIBFIT: %s=%s is not a whole number", name, text);
    return std::nullopt;
  }
  if (value < 0) {
    CPLError(CE_Failure, CPLE_IllegalArg, "LIBFIT: %s=%s is negative", name, text);
    return std::nullopt;
  }
  return value;
}

// The stored pixel type of the source's bands, or -1 after a CPLError.
int32_t storedPixelType(GDALDataset* source, char** options) {
  GDALRasterBand* first = source->GetRasterBand(1);
  const GDALDataType type = first->GetRasterDataType();
  for (int i = 2; i <= source->GetRasterCount(); ++i)
    if (source->GetRasterBand(i)->GetRasterDataType() != type) {
      CPLError(CE_Failure, CPLE_NotSupported,
               "LIBFIT: the bands have different data types; a FIT file holds one");
      return -1;
    }
  const char* name = nullptr;
  for (const StoredType& t : kStoredTypes)
    if (t.type == type) name = t.name;
  if (!name) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "LIBFIT: FIT cannot hold samples of data type %s; it holds %s (Byte also with "
             "NBITS=1 or PIXELTYPE=SIGNEDBYTE)",
             GDALGetDataTypeName(type), kCreationDataTypes);
    return -1;
  }
  // NBITS may only repeat the type's own width, or ask 1 bit of Byte bands.
  const int width = GDALGetDataTypeSizeBits(type);
  const std::optional<int64_t> bits = integerOption(options, "NBITS", width);
  if (!bits) return -1;
  if (*bits != width && !(type == GDT_Byte && *bits == 1)) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "LIBFIT: NBITS=%s cannot be stored for %s bands; FIT stores 1-bit samples from Byte "
             "bands only",
             CSLFetchNameValue(options, "NBITS"), GDALGetDataTypeName(type));
    return -1;
  }
  if (type != GDT_Byte) return pixelTypeIndexNamed(name);
  // Byte as the options say, else as the source's own bands say.
  auto structure = [&](const char* item) -> std::string {
    if (const char* asked = CSLFetchNameValue(options, item)) return asked;
    const char* own = first->GetMetadataItem(item, "IMAGE_STRUCTURE");
    return own ? own : "";
  };
  if (structure("NBITS") == "1") return pixelTypeIndexNamed("u1");
  if (EQUAL(structure("PIXELTYPE").c_str(), "SIGNEDBYTE")) return pixelTypeIndexNamed("s8");
  return pixelTypeIndexNamed(name);
}

// A band's colour as its interpretation says, or else as its description names it.
GDALColorInterp bandColour(GDALRasterBand* band) {
  const GDALColorInterp own = band->GetColorInterpretation();
  if (own != GCI_Undefined) return own;
  const char* description = band->GetDescription();
  if (EQUAL(description, "Luminance")) return GCI_GrayIndex;
  return GDALGetColorInterpretationByName(description);
}

// The colour model whose layers are the bands, in order; the writer's choice
// by count when the bands say nothing of their colours, and luminance
// channels when they say something no model holds.
int32_t modelFromBands(GDALDataset* source) {
  struct Pattern {
    int32_t model;
    std::vector<GDALColorInterp> colours;
  };
  const Pattern patterns[] = {
      {fit::kModelLuminance, {GCI_GrayIndex}},
      {fit::kModelLuminance, {GCI_PaletteIndex}},
      {fit::kModelLuminanceAlpha, {GCI_GrayIndex, GCI_AlphaBand}},
      {fit::kModelRgb, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}},
      {fit::kModelRgba, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand}},
      {fit::kModelBgr, {GCI_BlueBand, GCI_GreenBand, GCI_RedBand}},
      {fit::kModelAbgr, {GCI_AlphaBand, GCI_BlueBand, GCI_GreenBand, GCI_RedBand}},
  };
  std::vector<GDALColorInterp> colours;
  bool undefined = true;
  for (int i = 1; i <= source->GetRasterCount(); ++i) {
    colours.push_back(bandColour(source->GetRasterBand(i)));
    undefined = undefined && colours.back() == GCI_Undefined;
  }
  if (undefined) return fit::defaultColourModel(source->GetRasterCount());
  for (const Pattern& p : patterns)
    if (p.colours == colours) return p.model;
  return source->GetRasterCount() == 1 ? fit::kModelLuminance : fit::kModelLuminances;
}

// The request of the copy from the source and the options; nullopt after a CPLError.
std::optional<fit::WriteRequest> requestOf(GDALDataset* source, char** options) {
  fit::WriteRequest request;
  request.width = source->GetRasterXSize();
  request.height = source->GetRasterYSize();
  request.channelCount = source->GetRasterCount();
  request.pixelTypeIndex = storedPixelType(source, options);
  if (request.pixelTypeIndex < 0) return std::nullopt;

  const char* interleave = CSLFetchNameValueDef(options, "INTERLEAVE", "BIP");
  if (EQUAL(interleave, "BIP") || EQUAL(interleave, "PIXEL"))
    request.interleave = fit::kInterleaveBIP;
  else if (EQUAL(interleave, "BIL") || EQUAL(interleave, "LINE"))
    request.interleave = fit::kInterleaveBIL;
  else if (EQUAL(interleave, "BSQ") || EQUAL(interleave, "BAND"))
    request.interleave = fit::kInterleaveBSQ;
  else {
    CPLError(CE_Failure, CPLE_IllegalArg, "LIBFIT: INTERLEAVE=%s is not BIP, BIL or BSQ",
             interleave);
    return std::nullopt;
  }
  const auto tileWidth = integerOption(options, "BLOCKXSIZE", fit::kWrittenTileSize);
  const auto tileHeight = integerOption(options, "BLOCKYSIZE", fit::kWrittenTileSize);
  const auto group = integerOption(options, "TILE_CHANNELS", fit::kWriterDefault);
  const auto model = integerOption(options, "COLOR_MODEL", modelFromBands(source));
  const auto space = integerOption(options, "COORDINATE_SPACE", 1);
  if (!tileWidth || !tileHeight || !group || !model || !space) return std::nullopt;
  if (*group != fit::kWriterDefault && request.interleave != fit::kInterleaveBSQ)
    CPLError(CE_Warning, CPLE_IllegalArg,
             "LIBFIT: TILE_CHANNELS is for INTERLEAVE=BSQ; BIP and BIL tiles hold every band");
  request.tileWidth = *tileWidth;
  request.tileHeight = *tileHeight;
  request.tileChannelCount =
      request.interleave == fit::kInterleaveBSQ ? *group : fit::kWriterDefault;
  // Values past 32 bits stay out of range rather than wrap.
  auto narrow = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  request.colourModel = narrow(*model);
  request.coordinateSpace = narrow(*space);
  return request;
}

// Removes the sidecars GDAL keeps beside a file that a copy replaced: its
// .aux.xml and external overviews described the old pixels. GDAL deletes them
// before a copy only when it could read the old file.
void dropReplacedSidecars(const std::string& path) {
  for (const char* suffix : {".aux.xml", ".ovr"}) VSIUnlink((path + suffix).c_str());
}

// Reads the source a tile row at a time, in the order the file stores the
// samples, and writes each row; false after a CPLError or a cancel.
bool copyTiles(GDALDataset* source, const fit::FitLayout& layout, BesideFile& file,
               const char* path, GDALProgressFunc progress, void* progressData) {
  fit::TileRowWriter writer(layout, [&file](int64_t offset, std::span<const uint8_t> bytes) {
    return file.write(offset, bytes);
  });
  const GDALDataType bufferType = source->GetRasterBand(1)->GetRasterDataType();
  const int64_t b = GDALGetDataTypeSizeBytes(bufferType);
  const int64_t width = layout.width, channels = layout.channelCount;
  const int64_t rowBytes = width * layout.tileHeight * channels * b;
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[static_cast<size_t>(rowBytes)]);
  if (!writer.ready() || !rows) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "LIBFIT: no memory for a tile row of %s", path);
    return false;
  }
  // BIP takes the bands side by side, BIL and BSQ one band's lines after another.
  const bool bip = layout.interleave == fit::kInterleaveBIP;
  for (int32_t r = 0; r < layout.tilesDown; ++r) {
    const int64_t top = int64_t{r} * layout.tileHeight;
    const int64_t height = std::min<int64_t>(layout.tileHeight, layout.height - top);
    const fit::SampleGrid grid{rows.get(),
                               bip ? channels * b : b,
                               bip ? width * channels * b : width * b,
                               bip ? b : width * height * b,
                               width,
                               height};
    if (source->RasterIO(GF_Read, 0, static_cast<int>(top), layout.width, static_cast<int>(height),
                         rows.get(), layout.width, static_cast<int>(height), bufferType,
                         layout.channelCount, nullptr, grid.pixelStride, grid.lineStride,
                         grid.channelStride, nullptr) != CE_None)
      return false;
    if (!writer.putTileRow(r, grid)) {
      CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: writing %s failed: %s", path, strerror(errno));
      return false;
    }
    if (!progress(static_cast<double>(r + 1) / layout.tilesDown, nullptr, progressData)) {
      CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated CreateCopy()");
      return false;
    }
  }
  if (!writer.finish()) {
    CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: writing the header of %s failed: %s", path,
             strerror(errno));
    return false;
  }
  return true;
}

bool sameTransform(const double* a, const double* b) {
  for (int i = 0; i < 6; ++i)
    if (std::abs(a[i] - b[i]) > 1e-9 * std::max(1.0, std::abs(a[i]))) return false;
  return true;
}

// Copies the metadata items of domain from one object to another, leaving
// out the driver's own layout items, which the header gives.
void copyMetadata(GDALMajorObject* from, GDALMajorObject* to, const char* domain) {
  for (char** item = from->GetMetadata(domain); item && *item; ++item) {
    char* key = nullptr;
    const char* value = CPLParseNameValue(*item, &key);
    if (key && value && !STARTS_WITH(key, "FIT_")) to->SetMetadataItem(key, value, domain);
    CPLFree(key);
  }
}

// Gives the written dataset, through PAM, what its header cannot hold: the
// source's placement when it is not the coordinate space's, its CRS and GCPs,
// metadata, and each band's nodata, description, scale, units and colours.
void keepInSidecar(GDALDataset* source, GDALDataset* written) {
  double wanted[6], implied[6];
  if (source->GetGeoTransform(wanted) == CE_None &&
      (written->GetGeoTransform(implied) != CE_None || !sameTransform(wanted, implied)))
    written->SetGeoTransform(wanted);
  if (const OGRSpatialReference* crs = source->GetSpatialRef()) written->SetSpatialRef(crs);
  if (source->GetGCPCount() > 0)
    written->SetGCPs(source->GetGCPCount(), source->GetGCPs(), source->GetGCPSpatialRef());
  copyMetadata(source, written, nullptr);
  copyMetadata(source, written, "RPC");
  for (int i = 1; i <= source->GetRasterCount(); ++i) {
    GDALRasterBand* from = source->GetRasterBand(i);
    GDALRasterBand* to = written->GetRasterBand(i);
    int has = FALSE;
    const double nodata = from->GetNoDataValue(&has);
    if (has) to->SetNoDataValue(nodata);
    const std::string description = from->GetDescription();
    if (!description.empty() && description != to->GetDescription())
      to->SetDescription(description.c_str());
    copyMetadata(from, to, nullptr);
    const double offset = from->GetOffset(&has);
    if (has && offset != 0) to->SetOffset(offset);
    const double scale = from->GetScale(&has);
    if (has && scale != 1) to->SetScale(scale);
    if (const char* unit = from->GetUnitType(); unit && *unit) to->SetUnitType(unit);
    if (GDALColorTable* colours = from->GetColorTable()) to->SetColorTable(colours);
    if (char** names = from->GetCategoryNames()) to->SetCategoryNames(names);
  }
}

}  // namespace

GDALDataset* CreateCopy(const char* path, GDALDataset* source, int, char** options,
                        GDALProgressFunc progress, void* progressData) {
  // What GDAL deleted at path just before this copy comes back unless the
  // copy succeeds.
  SetAsideClaim deleted(path);
  if (!progress) progress = GDALDummyProgress;
  if (STARTS_WITH(path, "/vsi"))
    return refuse(CPLE_NotSupported,
                  "LIBFIT: %s: FIT files are written to a path on disk; GDAL virtual file systems "
                  "(/vsi...) are not supported",
                  path);
  if (source->GetRasterCount() < 1)
    return refuse(CPLE_NotSupported, "LIBFIT: the source has no bands");
  const std::optional<fit::WriteRequest> request = requestOf(source, options);
  if (!request) return nullptr;
  fit::FitLayout layout{};
  // Refused before anything is made: sizes past the format's are never written.
  if (const std::string why = fit::writeLayoutOf(*request, &layout); !why.empty())
    return refuse(CPLE_NotSupported, "LIBFIT: cannot write %s as FIT: %s", path, why.c_str());

  if (!progress(0, nullptr, progressData))
    return refuse(CPLE_UserInterrupt, "User terminated CreateCopy()");
  {
    BesideFile file(path);
    if (!file.opened())
      return refuse(CPLE_OpenFailed, "LIBFIT: cannot create a file beside %s: %s", path,
                    strerror(errno));
    if (!copyTiles(source, layout, file, path, progress, progressData)) return nullptr;
    if (!file.commit(deleted.setAsideMode()))
      return refuse(CPLE_FileIO, "LIBFIT: cannot put the written file at %s: %s", path,
                    strerror(errno));
    if (file.replaced()) dropReplacedSidecars(path);
  }
  deleted.drop();
  GDALOpenInfo info(path, GA_ReadOnly);
  GDALDataset* written = FitDataset::Open(&info);
  if (!written) return nullptr;
  keepInSidecar(source, written);
  return written;
}

}  // namespace fitgdal
