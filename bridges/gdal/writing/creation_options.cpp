#include "writing/creation_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "common/layers.h"
#include "cpl_string.h"
#include "format/colour_models.h"
#include "format/pixel_types.h"
#include "reading/dataset.h"

namespace fitgdal {

const char* const kCreationOptions =
    "<CreationOptionList>"
    "  <Option name='INTERLEAVE' type='string-select' default='BIP' description='How the bands "
    "are stored: by pixel, by line or band by band'>"
    "    <Value>BIP</Value><Value>BIL</Value><Value>BSQ</Value>"
    "    <Value>PIXEL</Value><Value>LINE</Value><Value>BAND</Value>"
    "  </Option>"
    "  <Option name='TILED' type='boolean' default='YES' description='FIT files are always "
    "tiled; NO leaves the tile size to the driver'/>"
    "  <Option name='BLOCKXSIZE' type='int' default='256' description='Tile width (default 256, "
    "at most the image width)'/>"
    "  <Option name='BLOCKYSIZE' type='int' default='256' description='Tile height (default "
    "256, at most the image height)'/>"
    "  <Option name='TILE_CHANNELS' type='int' default='1' description='BSQ: how many bands "
    "are stored together at each tile position'/>"
    "  <Option name='COLOR_MODEL' type='int' description='Colour model code of the header "
    "(default: 2 grey, 3 RGB, 9 BGR from the bands colours, else 2 for one band, 3 for three, "
    "11 for any other count; 5 RGBA, 10 ABGR and 13 grey and alpha only when asked)'/>"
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

// The stored pixel type of the raster's bands, or -1 after a CPLError.
int32_t storedPixelType(const NewRaster& raster, char** options) {
  const char* name = nullptr;
  for (const StoredType& t : kStoredTypes)
    if (t.type == raster.type) name = t.name;
  if (!name) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "LIBFIT: FIT cannot hold samples of data type %s; it holds %s (Byte also with "
             "NBITS=1 or PIXELTYPE=SIGNEDBYTE)",
             GDALGetDataTypeName(raster.type), kCreationDataTypes);
    return -1;
  }
  // NBITS may only repeat the type's own width, or ask 1 bit of Byte bands.
  const int width = GDALGetDataTypeSizeBits(raster.type);
  const std::optional<int64_t> bits = integerOption(options, "NBITS", width);
  if (!bits) return -1;
  if (*bits != width && !(raster.type == GDT_Byte && *bits == 1)) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "LIBFIT: NBITS=%s cannot be stored for %s bands; FIT stores 1-bit samples from Byte "
             "bands only",
             CSLFetchNameValue(options, "NBITS"), GDALGetDataTypeName(raster.type));
    return -1;
  }
  if (raster.type != GDT_Byte) return pixelTypeIndexNamed(name);
  // Byte as the options say, else as the source's own bands say.
  auto structure = [&](const char* item, const std::string& own) -> std::string {
    const char* asked = CSLFetchNameValue(options, item);
    return asked ? asked : own;
  };
  if (structure("NBITS", raster.nbits) == "1") return pixelTypeIndexNamed("u1");
  if (EQUAL(structure("PIXELTYPE", raster.pixelType).c_str(), "SIGNEDBYTE"))
    return pixelTypeIndexNamed("s8");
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

// The colour model of the bands unless one is asked: grey, RGB or BGR when
// their colours say so, the writer's choice by count when they say nothing,
// and otherwise grey for one band and luminance channels for more; the
// colours the model does not name go to the .aux.xml.
int32_t modelFromBands(const std::vector<GDALColorInterp>& colours) {
  struct Pattern {
    int32_t model;
    std::vector<GDALColorInterp> colours;
  };
  const Pattern patterns[] = {
      {fit::kModelLuminance, {GCI_GrayIndex}},
      {fit::kModelLuminance, {GCI_PaletteIndex}},
      {fit::kModelRgb, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}},
      {fit::kModelBgr, {GCI_BlueBand, GCI_GreenBand, GCI_RedBand}},
  };
  const auto count = static_cast<int64_t>(colours.size());
  if (std::ranges::all_of(colours, [](GDALColorInterp c) { return c == GCI_Undefined; }))
    return fit::defaultColourModel(count);
  for (const Pattern& p : patterns)
    if (p.colours == colours) return p.model;
  return count == 1 ? fit::kModelLuminance : fit::kModelLuminances;
}

// The interleave code of GDAL's or FIT's word for it; 0 for another word.
int32_t interleaveNamed(const char* word) {
  struct Word {
    const char* fit;
    const char* gdal;
    int32_t code;
  };
  constexpr Word kWords[] = {{"BIP", "PIXEL", fit::kInterleaveBIP},
                             {"BIL", "LINE", fit::kInterleaveBIL},
                             {"BSQ", "BAND", fit::kInterleaveBSQ}};
  for (const Word& w : kWords)
    if (EQUAL(word, w.fit) || EQUAL(word, w.gdal)) return w.code;
  return 0;
}

}  // namespace

std::optional<NewRaster> newRasterOf(GDALDataset* source) {
  NewRaster raster;
  raster.width = source->GetRasterXSize();
  raster.height = source->GetRasterYSize();
  raster.bands = source->GetRasterCount();
  if (raster.bands < 1) return raster;
  GDALRasterBand* first = source->GetRasterBand(1);
  raster.type = first->GetRasterDataType();
  for (int i = 1; i <= raster.bands; ++i) {
    GDALRasterBand* band = source->GetRasterBand(i);
    if (band->GetRasterDataType() != raster.type) {
      CPLError(CE_Failure, CPLE_NotSupported,
               "LIBFIT: the bands have different data types; a FIT file holds one");
      return std::nullopt;
    }
    raster.colours.push_back(bandColour(band));
  }
  const char* nbits = first->GetMetadataItem("NBITS", "IMAGE_STRUCTURE");
  const char* pixelType = first->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
  raster.nbits = nbits ? nbits : "";
  raster.pixelType = pixelType ? pixelType : "";
  return raster;
}

std::optional<fit::WriteRequest> creationRequest(const NewRaster& raster, char** options) {
  fit::WriteRequest request;
  request.width = raster.width;
  request.height = raster.height;
  request.channelCount = raster.bands;
  request.pixelTypeIndex = storedPixelType(raster, options);
  if (request.pixelTypeIndex < 0) return std::nullopt;

  const char* interleave = CSLFetchNameValueDef(options, "INTERLEAVE", "BIP");
  request.interleave = interleaveNamed(interleave);
  if (request.interleave == 0) {
    CPLError(CE_Failure, CPLE_IllegalArg,
             "LIBFIT: INTERLEAVE=%s is none of BIP, BIL, BSQ (or PIXEL, LINE, BAND)", interleave);
    return std::nullopt;
  }
  // TILED=NO asks for strips, which FIT does not have: the block sizes that
  // come with it (rasterio passes a striped source's) are a strip's, not a tile's.
  const bool tiled = CPLFetchBool(options, "TILED", true);
  if (!tiled &&
      (CSLFetchNameValue(options, "BLOCKXSIZE") || CSLFetchNameValue(options, "BLOCKYSIZE")))
    CPLDebug("LIBFIT", "TILED=NO: the block sizes are a strip's; the tiles are the driver's own");
  const int64_t defaultTile = fit::kWriterDefault;
  const auto tileWidth = tiled ? integerOption(options, "BLOCKXSIZE", defaultTile) : defaultTile;
  const auto tileHeight = tiled ? integerOption(options, "BLOCKYSIZE", defaultTile) : defaultTile;
  const auto group = integerOption(options, "TILE_CHANNELS", fit::kWriterDefault);
  const auto model = integerOption(options, "COLOR_MODEL", modelFromBands(raster.colours));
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

std::vector<int> storedBands(int32_t model, const std::vector<GDALColorInterp>& colours) {
  std::vector<int> order(colours.size());
  std::iota(order.begin(), order.end(), 0);
  const fit::ColourModel* row = fit::colourModelOf(model);
  if (!row || row->naming != fit::Naming::listed) return order;
  std::vector<int> chosen;
  for (size_t k = 0; k < colours.size(); ++k) {
    const GDALColorInterp wanted =
        k < row->names.size() ? colourOf(fit::host::meaningOf(row->names[k] ? row->names[k] : ""))
                              : GCI_Undefined;
    const auto at = std::ranges::find(colours, wanted);
    if (wanted == GCI_Undefined || at == colours.end()) return order;
    chosen.push_back(static_cast<int>(at - colours.begin()));
  }
  return chosen;
}

}  // namespace fitgdal
