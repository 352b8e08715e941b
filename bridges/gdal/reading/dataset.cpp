#include "reading/dataset.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "base/layout_metadata.h"
#include "base/reports.h"
#include "base/vsi_files.h"
#include "common/file_layout.h"
#include "common/map_to_pixel.h"
#include "common/world_file.h"
#include "cpl_string.h"
#include "cpl_vsi.h"
#include "format/header.h"
#include "reading/direct_read.h"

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

// The first bytes GDAL read of the file.
std::span<const uint8_t> headerOf(const GDALOpenInfo* info) {
  if (!info->pabyHeader || info->nHeaderBytes <= 0) return {};
  return {info->pabyHeader, static_cast<size_t>(info->nHeaderBytes)};
}

// The layout of the file that GDAL opened, from the bytes it read and the
// size its file system tells.
fit::host::LayoutRead layoutOf(const GDALOpenInfo* info) {
  VSIStatBufL status{};
  if (VSIStatExL(info->pszFilename, &status, VSI_STAT_SIZE_FLAG) != 0)
    return {fit::host::LayoutFault::kUnreadable, errno, {}};
  return fit::host::layoutOfHeader(headerOf(info), static_cast<int64_t>(status.st_size));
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
  return fit::host::geoTransformOf(m);
}

// Layers that are each a different one of red, green, blue and alpha go in
// that order, whatever order the file stores them in (BGR, ABGR), since
// viewers map bands 1, 2, 3 to red, green, blue.
void presentInColourOrder(std::vector<BandLayer>& layers) {
  std::vector<std::string> names;
  names.reserve(layers.size());
  for (const BandLayer& layer : layers) names.push_back(layer.name);
  std::vector<BandLayer> ordered;
  ordered.reserve(layers.size());
  for (size_t at : fit::host::colourOrder(names)) ordered.push_back(std::move(layers[at]));
  layers = std::move(ordered);
}

// The stored channel of each band, as "2,1,0".
std::string bandOrder(const std::vector<BandLayer>& layers) {
  std::string out;
  for (const BandLayer& layer : layers)
    out += (out.empty() ? "" : ",") + std::to_string(layer.channel);
  return out;
}

// A boolean open option, else the configuration option of the same meaning.
bool openFlag(GDALOpenInfo* info, const char* name, const char* configName) {
  return CPLFetchBool(info->papszOpenOptions, name,
                      CPLTestBool(CPLGetConfigOption(configName, "NO")));
}

// Requests a remote file's tiles are fetched with at once, and their size:
// enough to hide a server's latency behind the transfer of the others.
constexpr int kFetchThreads = 4;
constexpr int64_t kFetchPieceBytes = int64_t{4} << 20;

bool isLayoutDomain(const char* domain) {
  return domain && (EQUAL(domain, kFitDomain) || EQUAL(domain, "IMAGE_STRUCTURE"));
}

}  // namespace

FitDataset::FitDataset(const Plugin& plugin, FileHandle file, fit::host::FileLayout fileLayout)
    : plugin_(&plugin), file_(std::move(file)), fileLayout_(fileLayout) {}

FitDataset::~FitDataset() {
  if (writer_) {
    // Every block into the file, then the writer's header and, for a new
    // file, its place at its path; PAM's sidecar follows, describing it.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): PAM saves only after the writer's close.
    GDALDataset::FlushCache(true);
    writer_->close();
    // A new file that did not reach its path leaves the sidecar there as it is.
    if (!writer_->sidecarSaves()) nPamFlags |= GPF_NOSAVE;
  }
  FlushCache(true);
  // Layers first: a layer's announcements must be withdrawn while its file is open.
  for (int i = 0; i < nBands; ++i) static_cast<FitRasterBand*>(papoBands[i])->closeLayer();
  if (!file_) return;
  ReportCapture capture;
  const int closed = file_.close();
  capture.raise(closed != 0, std::string("LIBFIT: closing ") + GetDescription() + " failed");
}

void FitDataset::FlushCache(bool atClosing) {
  if (writer_ && !writer_->sidecarSaves()) {
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): the blocks without PAM's sidecar.
    GDALDataset::FlushCache(atClosing);
    return;
  }
  GDALPamDataset::FlushCache(atClosing);
}

int FitDataset::Identify(GDALOpenInfo* info) {
  // A file that begins as a FIT header is claimed, on any file system; Open
  // asks the plug-in and says why when it refuses the file. A refusal stops
  // GDAL's search, so the raw bytes of other formats' files (ENVI, EHdr) that
  // happen to begin "IT" are left to their drivers.
  if (!info->fpL || info->bIsDirectory) return FALSE;
  return fit::headerBeginsAsFit(headerOf(info)) ? TRUE : FALSE;
}

FitFile* FitDataset::openPluginFile(const Plugin& plugin, const std::string& path, bool useMemmap,
                                    bool wantWritable, bool* writable) {
  // The preference is process-wide and read by the open: one open at a time
  // sets it and opens, so another cannot change it in between.
  static std::mutex preferenceLock;
  std::lock_guard<std::mutex> hold(preferenceLock);
  setMemoryMapping(useMemmap);
  // Opened for writing, the plug-in keeps no decoded tile between reads, so
  // it reads what the driver wrote; a file it would fill up at its close is
  // opened for reading. A file the user may not write is read all the same.
  if (wantWritable) {
    ReportCapture capture;
    if (FitFile* file = plugin.entries.FileOpen(path.c_str(), "r+b")) {
      capture.finish();
      *writable = true;
      return file;
    }
    capture.finish();
  }
  *writable = false;
  ReportCapture capture;
  FitFile* file = plugin.entries.FileOpen(path.c_str(), "rb");
  if (capture.raise(file == nullptr, std::string("LIBFIT: cannot open ") + path) != CE_None)
    return nullptr;
  return file;
}

std::unique_ptr<FitDataset> FitDataset::openBands(const Plugin& plugin, const std::string& path,
                                                  const fit::host::LayoutRead& layout,
                                                  bool useMemmap, GDALAccess access,
                                                  bool pixelsWritable,
                                                  std::unique_ptr<RemoteFetcher> fetcher) {
  bool opened = false;
  const bool complete = layout.file.tiles.missing() == 0;
  FitFile* file = openPluginFile(plugin, path, useMemmap, pixelsWritable && complete, &opened);
  if (!file) return nullptr;
  std::unique_ptr<FitDataset> dataset(
      new FitDataset(plugin, FileHandle(plugin.entries, file), layout.file));
  dataset->pluginFilePath_ = path;
  dataset->useMemmap_ = useMemmap;
  dataset->pluginWritable_ = opened;
  dataset->fetcher_ = std::move(fetcher);
  dataset->SetDescription(path.c_str());
  // The bands take the dataset's access when they are added.
  dataset->eAccess = access;
  // GDAL's own bound on bands (GDAL_MAX_BAND_COUNT), checked as its other
  // drivers check it: a band costs about a kilobyte, far more than a layer.
  if (layout.fault == fit::host::LayoutFault::kNone &&
      !GDALCheckBandCount(layout.file.layout.channelCount, FALSE))
    return nullptr;
  std::vector<BandLayer> layers;
  if (!dataset->openLayers(&layers)) return nullptr;
  presentInColourOrder(layers);
  dataset->describeLayout(layers);
  if (!dataset->addBands(layers)) return nullptr;
  // The plug-in read the header too, so this fails only when the file changed in between.
  if (layout.fault != fit::host::LayoutFault::kNone) {
    CPLError(CE_Failure, CPLE_OpenFailed, "LIBFIT: %s: the header cannot be read", path.c_str());
    return nullptr;
  }
  dataset->readGeoTransform(static_cast<FitRasterBand*>(dataset->GetRasterBand(1))->layer());
  return dataset;
}

GDALDataset* FitDataset::Open(GDALOpenInfo* info) {
  if (!Identify(info)) return nullptr;
  const char* path = info->pszFilename;
  std::string error;
  const Plugin* plugin = loadedPlugin(&error);
  if (!plugin) {
    CPLError(CE_Failure, CPLE_OpenFailed, "LIBFIT: cannot load the fit plug-in: %s", error.c_str());
    return nullptr;
  }
  {
    // The header begins as a FIT file's: a refusal of the plug-in is the
    // user's answer, not another format's file.
    ReportCapture capture;
    const bool identified = plugin->entries.FileTitleIdentify(path) == 0;
    if (capture.raise(!identified, std::string("LIBFIT: cannot open ") + path +
                                       ": the plug-in does not identify it as a FIT file") !=
        CE_None)
      return nullptr;
  }
  const bool readAhead =
      CPLFetchBool(info->papszOpenOptions, "READ_AHEAD", readAheadByEnvironment());
  if (readAhead) enableReadAhead(*plugin);
  // Mapped views need a file of the local disk; elsewhere tiles are read.
  const bool mapAsked = CPLFetchBool(info->papszOpenOptions, "USE_MEMMAP", false);
  if (mapAsked && !isNativePath(path))
    CPLError(CE_Warning, CPLE_AppDefined,
             "LIBFIT: %s is not a file of the local disk: USE_MEMMAP=YES reads its tiles by "
             "positioned reads instead of mapped views",
             path);
  // The plug-in reads the file's tiles; the host library reads its header's layout.
  const fit::host::LayoutRead layout = layoutOf(info);
  // Made before the open, so that the plug-in's file reads what it fetches.
  std::unique_ptr<RemoteFetcher> fetcher;
  if (isRemotePath(path))
    fetcher = std::make_unique<RemoteFetcher>(path, kFetchThreads, kFetchPieceBytes);
  // Pixels are written in place into files of the local disk.
  std::unique_ptr<FitDataset> dataset =
      openBands(*plugin, path, layout, mapAsked && isNativePath(path), info->eAccess,
                info->eAccess == GA_Update && isNativePath(path), std::move(fetcher));
  if (!dataset) return nullptr;
  dataset->readAhead_ = readAhead;
  dataset->allowMissing_ = openFlag(info, "ALLOW_MISSING", "FIT_ALLOW_MISSING");
  dataset->readWorldFile(info);
  if (const std::string missing = missingTilesMessage(layout.file, path); !missing.empty())
    CPLError(CE_Warning, CPLE_AppDefined, "LIBFIT: %s%s", missing.c_str(),
             dataset->allowMissing_ ? "; they read as zeros" : "");
  dataset->TryLoadXML(info->GetSiblingFiles());
  if (CPLFetchBool(info->papszOpenOptions, "UPRIGHT", false)) {
    if (!dataset->turnUpright()) return nullptr;
  } else {
    // Overviews built beside the file are of the stored view.
    dataset->oOvManager.Initialize(dataset.get(), path);
  }
  return dataset.release();
}

std::unique_ptr<FitDataset> FitDataset::OpenNew(const std::string& file, const std::string& path) {
  std::string error;
  const Plugin* plugin = loadedPlugin(&error);
  if (!plugin) {
    CPLError(CE_Failure, CPLE_OpenFailed, "LIBFIT: cannot load the fit plug-in: %s", error.c_str());
    return nullptr;
  }
  std::unique_ptr<FitDataset> dataset =
      openBands(*plugin, file, fit::host::readFileLayout(file), false, GA_Update, true, nullptr);
  if (!dataset) return nullptr;
  if (!dataset->pluginWritable_) {
    CPLError(CE_Failure, CPLE_OpenFailed, "LIBFIT: the plug-in cannot open %s for writing",
             file.c_str());
    return nullptr;
  }
  // PAM's sidecar and every message name the path the file goes to.
  dataset->SetDescription(path.c_str());
  dataset->readAhead_ = readAheadByEnvironment();
  return dataset;
}

bool FitDataset::pluginCurrent() {
  if (!pluginStale_) return true;
  for (int i = 0; i < nBands; ++i) static_cast<FitRasterBand*>(papoBands[i])->closeLayer();
  {
    ReportCapture capture;
    const int closed = file_.close();
    capture.raise(closed != 0, std::string("LIBFIT: closing ") + GetDescription() + " failed");
  }
  bool opened = false;
  FitFile* file = openPluginFile(*plugin_, pluginFilePath_, useMemmap_,
                                 writer_ && fileLayout_.tiles.missing() == 0, &opened);
  if (!file) return false;
  file_ = FileHandle(plugin_->entries, file);
  pluginWritable_ = opened;
  pluginStale_ = false;
  ReportCapture capture;
  bool ok = true;
  for (int i = 0; ok && i < nBands; ++i)
    ok = static_cast<FitRasterBand*>(papoBands[i])->reopenLayer(file_.get());
  return capture.raise(!ok, std::string("LIBFIT: cannot open the layers of ") + GetDescription() +
                                " again after a write") == CE_None;
}

void FitDataset::setPixelWriter(std::unique_ptr<PixelWriter> writer) {
  writer_ = std::move(writer);
}

FitRasterBand* FitDataset::bandOfChannel(int32_t channel) const {
  for (int i = 0; i < nBands; ++i) {
    auto* band = static_cast<FitRasterBand*>(papoBands[i]);
    if (band->channel() == channel) return band;
  }
  return nullptr;
}

void FitDataset::tileRewritten(int32_t channel, int32_t r, int32_t c, const fit::TileCount& tiles) {
  const bool grew = tiles.present != fileLayout_.tiles.present;
  const bool everyChannel = fileLayout_.layout.interleave != fit::kInterleaveBSQ;
  for (int i = 0; i < nBands; ++i) {
    auto* band = static_cast<FitRasterBand*>(papoBands[i]);
    if (everyChannel || band->channel() == channel) band->forgetTile(r, c);
  }
  fileLayout_.tiles = tiles;
  if (grew)
    for (const MetadataItem& item : layoutMetadata(fileLayout_))
      layoutMetadata_.SetMetadataItem(item.name.c_str(), item.value.c_str(), item.domain.c_str());
  // A plug-in that opened the file for reading may keep the tile's old
  // samples, and counted the file's tiles at its open.
  if (grew || !pluginWritable_) pluginStale_ = true;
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
    facts.channel = static_cast<int32_t>(i);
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
  const std::optional<fit::host::SampleType> sampleType = fit::host::sampleTypeNamed(typeName);
  if (type == GDT_Unknown || !sampleType) return refuse("the pixel type is unknown");
  const int64_t tileBytes =
      int64_t{first.tileWidth} * first.tileHeight * GDALGetDataTypeSizeBytes(type);
  if (tileBytes > std::numeric_limits<int32_t>::max()) return refuse("a tile is too large");

  nRasterXSize = first.width;
  nRasterYSize = first.height;
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].sampleType = *sampleType;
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

void FitDataset::readWorldFile(GDALOpenInfo* info) {
  char** siblings = info->GetSiblingFiles();
  // The host library's names (.ftw, .fitw, then .wld), read by GDAL, which
  // tries each in lower case, then upper case; fithost reads the same ones.
  for (const std::string& extension : fit::host::worldFileExtensions(GetDescription())) {
    GeoTransform read{};
    char* name = nullptr;
    const bool placed =
        GDALReadWorldFile2(GetDescription(), extension.c_str(), read.data(), siblings, &name);
    if (placed) {
      worldTransform_ = read;
      worldFile_ = name ? name : "";
    }
    CPLFree(name);
    if (placed) return;
  }
}

void FitDataset::describeLayout(const std::vector<BandLayer>& layers) {
  for (const MetadataItem& item : layoutMetadata(fileLayout_))
    layoutMetadata_.SetMetadataItem(item.name.c_str(), item.value.c_str(), item.domain.c_str());
  layoutMetadata_.SetMetadataItem("BAND_ORDER", bandOrder(layers).c_str(), kFitDomain);
}

bool FitDataset::storedGeoTransform(double* transform) {
  // A sidecar .aux.xml wins; PAM's getter fills GDAL's default when it has none.
  if (GDALPamDataset::GetGeoTransform(transform) == CE_None) return true;
  const std::optional<GeoTransform>& known = worldTransform_ ? worldTransform_ : geoTransform_;
  if (!known) return false;
  std::copy(known->begin(), known->end(), transform);
  return true;
}

bool FitDataset::turnUpright() {
  GeoTransform stored{};
  std::optional<Turn> turn;
  if (storedGeoTransform(stored.data())) turn = uprightTurn(stored, nRasterXSize, nRasterYSize);
  if (!turn) {
    CPLError(CE_Failure, CPLE_OpenFailed,
             "LIBFIT: %s: UPRIGHT=YES needs a geotransform without rotation, and the file has %s",
             GetDescription(), storedGeoTransform(stored.data()) ? "a rotated one" : "none");
    return false;
  }
  turn_ = turn;
  nRasterXSize = turn_->viewWidth();
  nRasterYSize = turn_->viewHeight();
  for (int i = 1; i <= nBands; ++i) static_cast<FitRasterBand*>(GetRasterBand(i))->turn(*turn_);
  return true;
}

CPLErr FitDataset::GetGeoTransform(double* transform) {
  if (turn_) {
    std::copy(turn_->view.begin(), turn_->view.end(), transform);
    return CE_None;
  }
  return storedGeoTransform(transform) ? CE_None : CE_Failure;
}

CPLErr FitDataset::SetGeoTransform(double* transform) {
  if (turn_) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "LIBFIT: %s: the upright view's geotransform follows from the file's; set the "
             "geotransform without UPRIGHT=YES",
             GetDescription());
    return CE_Failure;
  }
  return GDALPamDataset::SetGeoTransform(transform);
}

char** FitDataset::GetFileList() {
  char** files = GDALPamDataset::GetFileList();
  if (!worldFile_.empty() && CSLFindString(files, worldFile_.c_str()) < 0)
    files = CSLAddString(files, worldFile_.c_str());
  return files;
}

char** FitDataset::GetMetadata(const char* domain) {
  if (isLayoutDomain(domain)) return layoutMetadata_.GetMetadata(domain);
  return GDALPamDataset::GetMetadata(domain);
}

const char* FitDataset::GetMetadataItem(const char* name, const char* domain) {
  if (isLayoutDomain(domain)) return layoutMetadata_.GetMetadataItem(name, domain);
  return GDALPamDataset::GetMetadataItem(name, domain);
}

char** FitDataset::GetMetadataDomainList() {
  return BuildMetadataDomainList(GDALPamDataset::GetMetadataDomainList(), TRUE, kFitDomain,
                                 "IMAGE_STRUCTURE", nullptr);
}

CPLErr FitDataset::refuseWrite() const {
  if (!writeRefusal_.empty())
    CPLError(CE_Failure, CPLE_NoWriteAccess, "LIBFIT: %s: %s", GetDescription(),
             writeRefusal_.c_str());
  else
    CPLError(CE_Failure, CPLE_NoWriteAccess,
             "LIBFIT: %s: opened read-only; open it for update to write its pixels",
             GetDescription());
  return CE_Failure;
}

CPLErr FitDataset::IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* data,
                             int bufferWidth, int bufferHeight, GDALDataType type, int bandCount,
                             int* bands, GSpacing pixelSpace, GSpacing lineSpace,
                             GSpacing bandSpace, GDALRasterIOExtraArg* extra) {
  if (flag == GF_Write && !writer_) return refuseWrite();
  if (flag == GF_Read) fetchAhead(x, y, width, height, bandCount, bands);
  if (flag == GF_Read && bandsReadAsZeros(x, y, width, height, bandCount, bands)) {
    for (int i = 0; i < bandCount; ++i)
      fillZeros(static_cast<uint8_t*>(data) + i * bandSpace, bufferWidth, bufferHeight, type,
                pixelSpace, lineSpace);
    return CE_None;
  }
  // Writes go through GDAL's blocks, which the pixel writer stores tile by tile.
  if (std::vector<FitRasterBand*> direct =
          flag == GF_Read
              ? directBands(x, y, width, height, bufferWidth, bufferHeight, type, bandCount, bands)
              : std::vector<FitRasterBand*>{};
      !direct.empty()) {
    const DirectRequest request{
        x, y, width, height, static_cast<uint8_t*>(data), pixelSpace, lineSpace, bandSpace, extra};
    // Each request decodes into a scratch of its own: threads may share a dataset.
    std::vector<uint8_t> scratch;
    return readDirect(direct, request, scratch);
  }
  return GDALPamDataset::IRasterIO(flag, x, y, width, height, data, bufferWidth, bufferHeight, type,
                                   bandCount, bands, pixelSpace, lineSpace, bandSpace, extra);
}

bool FitDataset::bandsReadAsZeros(int x, int y, int width, int height, int bandCount,
                                  const int* bands) {
  for (int i = 0; i < bandCount; ++i) {
    auto* band = static_cast<FitRasterBand*>(GetRasterBand(bands ? bands[i] : i + 1));
    if (!band || !band->readsAsZeros(x, y, width, height)) return false;
  }
  return bandCount > 0;
}

std::vector<FitRasterBand*> FitDataset::directBands(int x, int y, int width, int height,
                                                    int bufferWidth, int bufferHeight,
                                                    GDALDataType type, int bandCount,
                                                    const int* bands) {
  std::vector<FitRasterBand*> out;
  for (int i = 0; i < bandCount; ++i) {
    auto* band = static_cast<FitRasterBand*>(GetRasterBand(bands ? bands[i] : i + 1));
    if (!band || !readsDirect(*band, x, y, width, height, bufferWidth, bufferHeight, type))
      return {};
    out.push_back(band);
  }
  return out;
}

void FitDataset::fetchAhead(int x, int y, int width, int height, int bandCount, const int* bands) {
  if (!fetcher_ || width <= 0 || height <= 0) return;
  std::vector<ByteRange> ranges;
  auto addWindow = [&](int top, int rows) {
    for (int i = 0; i < bandCount; ++i)
      if (auto* band = static_cast<FitRasterBand*>(GetRasterBand(bands ? bands[i] : i + 1)))
        band->addStoredTileBytes(x, top, width, rows, &ranges);
  };
  addWindow(y, height);
  // Reads go down the image: the next window's tiles come while this one's
  // are decoded.
  if (readAhead_ && y + height < nRasterYSize)
    addWindow(y + height, std::min(height, nRasterYSize - (y + height)));
  fetcher_->fetch(std::move(ranges));
}

CPLErr FitDataset::AdviseRead(int x, int y, int width, int height, int, int, GDALDataType,
                              int bandCount, int* bands, char**) {
  if (x >= 0 && y >= 0 && x <= nRasterXSize - width && y <= nRasterYSize - height)
    fetchAhead(x, y, width, height, bandCount, bands);
  std::vector<FitRasterBand*> listed;
  for (int i = 0; i < bandCount; ++i) {
    auto* band = static_cast<FitRasterBand*>(GetRasterBand(bands ? bands[i] : i + 1));
    if (!band || !band->startAnnouncing(x, y, width, height)) return CE_Failure;
    listed.push_back(band);
  }
  if (!readAhead_ || listed.empty()) return CE_None;
  // Tile by tile, every band's at each: the order the reads of a window
  // take, so that the worker never decodes far ahead of them.
  const FitRasterBand::TileRange tiles = listed.front()->storedTilesUnder(x, y, width, height);
  for (int32_t r = tiles.firstRow; r <= tiles.lastRow; ++r)
    for (int32_t c = tiles.firstColumn; c <= tiles.lastColumn; ++c)
      for (FitRasterBand* band : listed) band->announce(r, c);
  return CE_None;
}

}  // namespace fitgdal
