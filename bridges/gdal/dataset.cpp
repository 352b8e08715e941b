#include "dataset.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "common/file_layout.h"
#include "common/map_to_pixel.h"
#include "cpl_string.h"
#include "reports.h"

namespace fitgdal {
namespace {

// How a FIT pixel type, named as the plug-in lists it, appears in GDAL 3.6.
struct GdalType {
  const char* name;
  GDALDataType type;
};
constexpr GdalType kGdalTypes[] = {{"u1", GDT_Byte},    {"u8", GDT_Byte},     {"s8", GDT_Byte},
                                   {"u16", GDT_UInt16}, {"s16", GDT_Int16},   {"u32", GDT_UInt32},
                                   {"s32", GDT_Int32},  {"f32", GDT_Float32}, {"f64", GDT_Float64}};

GDALDataType gdalType(const std::string& name) {
  for (const GdalType& t : kGdalTypes)
    if (name == t.name) return t.type;
  return GDT_Unknown;
}

bool isVirtualPath(const char* path) { return STARTS_WITH(path, "/vsi"); }

// The plug-in's file extension, or fit when the plug-in cannot tell.
bool hasFitExtension(const char* path, const Plugin* plugin) {
  const std::string extension = CPLGetExtension(path);
  if (plugin)
    for (const std::string& e : plugin->extensions)
      if (EQUAL(extension.c_str(), e.c_str() + (e.starts_with('.') ? 1 : 0))) return true;
  return EQUAL(extension.c_str(), "fit");
}

// Refusals of the layers' common geometry, in the driver's words.
const char* geometryRefusal(fit::host::GeometryFault fault) {
  switch (fault) {
    case fit::host::GeometryFault::kNoLayers:
      return "the file has no layers";
    case fit::host::GeometryFault::kLayersDiffer:
      return "the layers differ in size or pixel type";
    case fit::host::GeometryFault::kImageSize:
      return "the image size is not positive";
    case fit::host::GeometryFault::kTileSize:
      return "the tile size is not positive";
    case fit::host::GeometryFault::kNone:
      break;
  }
  return nullptr;
}

// GDAL's geotransform: the inverse counted from the outer corner of the first
// pixel, with the constant first.
std::optional<GeoTransform> geoTransformFrom(const fit::host::MapToPixel& m) {
  const auto a = fit::host::invertMapToPixel(m, -0.5);
  if (!a) return std::nullopt;
  return GeoTransform{(*a)[2], (*a)[0], (*a)[1], (*a)[5], (*a)[3], (*a)[4]};
}

// The layout items: INTERLEAVE (domain IMAGE_STRUCTURE), FIT_COLOR_MODEL and
// FIT_COORDINATE_SPACE (the default domain), from the header as the host
// library reads it; none when it cannot be read.
void setLayoutMetadata(GDALMajorObject* object, const std::string& path) {
  const fit::host::LayoutRead read = fit::host::readFileLayout(path);
  if (read.fault != fit::host::LayoutFault::kNone) return;
  const fit::FitLayout& layout = read.file.layout;
  if (const char* interleave = fit::host::gdalInterleaveName(layout.interleave))
    object->GDALMajorObject::SetMetadataItem("INTERLEAVE", interleave, "IMAGE_STRUCTURE");
  object->GDALMajorObject::SetMetadataItem("FIT_COLOR_MODEL",
                                           std::to_string(layout.colourModel).c_str(), nullptr);
  object->GDALMajorObject::SetMetadataItem("FIT_COORDINATE_SPACE",
                                           std::to_string(layout.coordinateSpace).c_str(), nullptr);
}

}  // namespace

FitDataset::FitDataset(const Plugin& plugin, FileHandle file, bool readAhead)
    : plugin_(&plugin), file_(std::move(file)), readAhead_(readAhead) {}

FitDataset::~FitDataset() {
  FlushCache(true);
  // Layers first: a layer's announcements must be withdrawn while its file is open.
  for (int i = 0; i < nBands; ++i) static_cast<FitRasterBand*>(papoBands[i])->closeLayer();
  if (!file_) return;
  ReportCapture capture;
  const int closed = file_.close();
  capture.raise(closed != 0, std::string("LIBFIT: closing ") + GetDescription() + " failed");
}

int FitDataset::Identify(GDALOpenInfo* info) {
  const char* path = info->pszFilename;
  const Plugin* plugin = loadedPlugin(nullptr);
  // Open explains why it cannot read these, so let it see them.
  if (isVirtualPath(path) || !plugin) return hasFitExtension(path, plugin) ? TRUE : FALSE;
  if (!info->bStatOK || info->bIsDirectory || !info->fpL) return FALSE;
  ReportCapture capture;
  const bool identified = plugin->entries.FileTitleIdentify(path) == 0;
  // A file of another format is no failure: what the plug-in said is only for debugging.
  const std::string chain = capture.finish();
  if (!chain.empty()) CPLDebug("LIBFIT", "%s", chain.c_str());
  return identified ? TRUE : FALSE;
}

GDALDataset* FitDataset::Open(GDALOpenInfo* info) {
  if (!Identify(info)) return nullptr;
  const char* path = info->pszFilename;
  if (isVirtualPath(path)) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "LIBFIT: %s: the fit plug-in opens files by their path on disk; GDAL virtual file "
             "systems (/vsi...) are not supported",
             path);
    return nullptr;
  }
  if (info->eAccess == GA_Update) {
    CPLError(CE_Failure, CPLE_NotSupported, "LIBFIT: %s: the driver opens files read-only", path);
    return nullptr;
  }
  std::string error;
  const Plugin* plugin = loadedPlugin(&error);
  if (!plugin) {
    CPLError(CE_Failure, CPLE_OpenFailed, "LIBFIT: cannot load the fit plug-in: %s", error.c_str());
    return nullptr;
  }
  const bool readAhead =
      CPLFetchBool(info->papszOpenOptions, "READ_AHEAD", readAheadByEnvironment());
  if (readAhead) enableReadAhead(*plugin);

  FitFile* file = nullptr;
  {
    // The preference is process-wide and read by the open: one open at a time
    // sets it and opens, so another cannot change it in between.
    static std::mutex preferenceLock;
    std::lock_guard<std::mutex> hold(preferenceLock);
    ReportCapture capture;
    setMemoryMapping(CPLFetchBool(info->papszOpenOptions, "USE_MEMMAP", false));
    file = plugin->entries.FileOpen(path, "rb");
    if (capture.raise(file == nullptr, std::string("LIBFIT: cannot open ") + path) != CE_None)
      return nullptr;
  }
  std::unique_ptr<FitDataset> dataset(
      new FitDataset(*plugin, FileHandle(plugin->entries, file), readAhead));
  dataset->SetDescription(path);
  std::vector<BandLayer> layers;
  if (!dataset->openLayers(&layers) || !dataset->addBands(layers)) return nullptr;
  dataset->readGeoTransform(static_cast<FitRasterBand*>(dataset->GetRasterBand(1))->layer());
  setLayoutMetadata(dataset.get(), path);
  dataset->TryLoadXML(info->GetSiblingFiles());
  dataset->oOvManager.Initialize(dataset.get(), path);
  return dataset.release();
}

bool FitDataset::openLayers(std::vector<BandLayer>* layers) {
  const fit::loader::FitPlugin& p = plugin_->entries;
  ReportCapture capture;
  int32_t count = 0;
  char** list = nullptr;
  bool ok = p.FileLayerNamesGet(file_.get(), &count, &list) == 0;
  const std::vector<std::string> names = takeList(list, count);
  for (size_t i = 0; ok && i < names.size(); ++i) {
    BandLayer facts;
    facts.name = names[i];
    fit::host::LayerGeometry& g = facts.geometry;
    int32_t zero = 0;
    FitLayer* layer = nullptr;
    const int opened = p.LayerOpen(file_.get(), facts.name.c_str(), &g.pixelType, &g.width,
                                   &g.height, &zero, &g.tileWidth, &g.tileHeight, &layer);
    facts.handle = LayerHandle(p, layer);
    ok = opened == 0 && layer;
    if (!ok) break;
    p.LayerScalarStatisticsRead(layer, &facts.minimum, &facts.maximum);
    layers->push_back(std::move(facts));
  }
  return capture.raise(!ok, std::string("LIBFIT: cannot open the layers of ") + GetDescription()) ==
         CE_None;
}

bool FitDataset::addBands(std::vector<BandLayer>& layers) {
  const char* path = GetDescription();
  auto refuse = [path](const char* why) {
    CPLError(CE_Failure, CPLE_OpenFailed, "LIBFIT: %s: %s", path, why);
    return false;
  };
  std::vector<fit::host::LayerGeometry> geometries;
  geometries.reserve(layers.size());
  for (const BandLayer& layer : layers) geometries.push_back(layer.geometry);
  if (const char* why = geometryRefusal(fit::host::commonGeometryFault(geometries)))
    return refuse(why);
  const fit::host::LayerGeometry& first = geometries.front();
  const std::string typeName =
      first.pixelType >= 0 && static_cast<size_t>(first.pixelType) < plugin_->pixelTypes.size()
          ? plugin_->pixelTypes[first.pixelType]
          : "";
  const GDALDataType type = gdalType(typeName);
  if (type == GDT_Unknown) return refuse("the pixel type is unknown");
  const int64_t tileBytes =
      int64_t{first.tileWidth} * first.tileHeight * GDALGetDataTypeSizeBytes(type);
  if (tileBytes > std::numeric_limits<int32_t>::max()) return refuse("a tile is too large");

  nRasterXSize = first.width;
  nRasterYSize = first.height;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto* band = new FitRasterBand(this, static_cast<int>(i) + 1, std::move(layers[i]), type);
    // GDALMajorObject's setter: these come from the file and must not make
    // PAM write a .aux.xml beside it.
    if (typeName == "u1") band->GDALMajorObject::SetMetadataItem("NBITS", "1", "IMAGE_STRUCTURE");
    if (typeName == "s8")
      band->GDALMajorObject::SetMetadataItem("PIXELTYPE", "SIGNEDBYTE", "IMAGE_STRUCTURE");
    SetBand(static_cast<int>(i) + 1, band);
  }
  return true;
}

void FitDataset::readGeoTransform(FitLayer* layer) {
  fit::loader::TransformTexts texts;
  ReportCapture capture;
  const int result = fit::loader::takeMapToPixelTransform(plugin_->entries, layer, &texts);
  const std::string chain = capture.finish();
  const std::vector<std::string>& designs = texts.encodedDesigns;
  if (result != 0) {
    // Coordinate spaces without a transform are a normal file, not a failure.
    CPLDebug("LIBFIT", "%s has no geotransform: %s", GetDescription(), chain.c_str());
    return;
  }
  if (!chain.empty()) CPLError(CE_Warning, CPLE_AppDefined, "%s", chain.c_str());
  if (auto coefficients = fit::host::coefficientsFromDesigns(designs))
    geoTransform_ = geoTransformFrom(*coefficients);
}

CPLErr FitDataset::GetGeoTransform(double* transform) {
  if (!geoTransform_) return GDALPamDataset::GetGeoTransform(transform);
  std::copy(geoTransform_->begin(), geoTransform_->end(), transform);
  return CE_None;
}

CPLErr FitDataset::AdviseRead(int x, int y, int width, int height, int bufferWidth,
                              int bufferHeight, GDALDataType type, int bandCount, int* bands,
                              char** options) {
  for (int i = 0; i < bandCount; ++i) {
    const int number = bands ? bands[i] : i + 1;
    GDALRasterBand* band = GetRasterBand(number);
    if (!band) return CE_Failure;
    const CPLErr advised =
        band->AdviseRead(x, y, width, height, bufferWidth, bufferHeight, type, options);
    if (advised != CE_None) return advised;
  }
  return CE_None;
}

}  // namespace fitgdal
