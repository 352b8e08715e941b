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
#include "writing/creation_options.h"
#include "writing/set_aside.h"
#include "writing/vsi_output.h"

namespace fitgdal {

namespace {

// Fails the copy with a message of the driver's.
std::nullptr_t refuse(CPLErrorNum number, const char* format, ...) CPL_PRINT_FUNC_FORMAT(2, 3);
std::nullptr_t refuse(CPLErrorNum number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  CPLErrorV(CE_Failure, number, format, args);
  va_end(args);
  return nullptr;
}

// The copy of a source into a file: the writer's tile row and a buffer of
// source samples, both made before the file is, so that a copy too large to
// hold is refused without touching the folder. The source is read with every
// band a plane of its own, which the writer interleaves as the file stores
// them: a tile at a time from a tiled source, a tile laid out as the plug-in
// delivers one, which a FIT source decodes straight into; a tile row at a
// time from a source read in lines or whole-width strips (PNG, a striped
// GeoTIFF, MEM), whose readers go down the image and may start over for a
// line above the last.
class TileRowCopy {
 public:
  // Stored channel k takes source band bands[k] (from 0); the source's blocks
  // are sourceBlockWidth wide.
  TileRowCopy(const fit::FitLayout& layout, GDALDataType type, std::vector<int> bands,
              int sourceBlockWidth)
      : layout_(layout),
        type_(type),
        bandMap_(std::move(bands)),
        writer_(layout,
                [this](int64_t offset, std::span<const uint8_t> bytes) {
                  return file_ && file_->write(offset, bytes);
                }),
        perRead_(sourceBlockWidth < layout.width ? 1 : layout.tilesAcross),
        readWidth_(std::min<int64_t>(int64_t{perRead_} * layout.tileWidth, layout.width)) {
    for (int& band : bandMap_) ++band;
    // Never more lines than the image holds.
    rows_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(plane() * layout.channelCount)]);
  }
  // False when a buffer could not be made.
  bool ready() const { return writer_.ready() && rows_; }

  // Reads the source and writes it into file, tile row by tile row; false
  // after a CPLError or a cancel.
  bool run(GDALDataset* source, CopyOutput& file, const char* path, GDALProgressFunc progress,
           void* progressData) {
    file_ = &file;
    for (int32_t r = 0; r < layout_.tilesDown; ++r) {
      for (int32_t c = 0; c < layout_.tilesAcross; c += perRead_) {
        if (!copyPart(source, r, c)) return false;
        for (int32_t t = c; t < std::min(c + perRead_, layout_.tilesAcross); ++t)
          if (!writer_.putTile(r, t,
                               fit::gridShifted(gridOf(r, c), int64_t{t - c} * tileWidth(), 0))) {
            CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: writing %s failed: %s", path,
                     strerror(errno));
            return false;
          }
      }
      if (!progress(static_cast<double>(r + 1) / layout_.tilesDown, nullptr, progressData)) {
        CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated CreateCopy()");
        return false;
      }
    }
    if (!writer_.finish()) {
      CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: writing the header of %s failed: %s", path,
               strerror(errno));
      return false;
    }
    return true;
  }

 private:
  int64_t tileWidth() const { return layout_.tileWidth; }
  int64_t bytes() const { return GDALGetDataTypeSizeBytes(type_); }
  // Bytes of one band's plane in the buffer.
  int64_t plane() const {
    return readWidth_ * std::min(layout_.tileHeight, layout_.height) * bytes();
  }
  int64_t rowTop(int32_t r) const { return int64_t{r} * layout_.tileHeight; }
  int64_t rowHeight(int32_t r) const {
    return std::min<int64_t>(layout_.tileHeight, layout_.height - rowTop(r));
  }
  // The samples read from tile (r, c) on: one plane a band, lines readWidth_ long.
  fit::SampleGrid gridOf(int32_t r, int32_t c) const {
    const int64_t width = std::min<int64_t>(readWidth_, layout_.width - c * tileWidth());
    return fit::SampleGrid{rows_.get(), bytes(), readWidth_ * bytes(),
                           plane(),     width,   rowHeight(r)};
  }
  bool copyPart(GDALDataset* source, int32_t r, int32_t c) {
    const fit::SampleGrid grid = gridOf(r, c);
    const int width = static_cast<int>(grid.width), height = static_cast<int>(grid.height);
    return source->RasterIO(GF_Read, static_cast<int>(c * tileWidth()), static_cast<int>(rowTop(r)),
                            width, height, rows_.get(), width, height, type_, layout_.channelCount,
                            bandMap_.data(), grid.pixelStride, grid.lineStride, grid.channelStride,
                            nullptr) == CE_None;
  }

  fit::FitLayout layout_;
  GDALDataType type_;
  std::vector<int> bandMap_;  // GDAL's band numbers, from 1
  CopyOutput* file_ = nullptr;
  fit::TileRowWriter writer_;
  int32_t perRead_;    // tiles a source read covers: one, or a tile row
  int64_t readWidth_;  // pixels of a buffer line
  std::unique_ptr<uint8_t[]> rows_;
};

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
void keepInSidecar(GDALDataset* source, GDALDataset* written, const std::vector<int>& bands,
                   const std::vector<GDALColorInterp>& colours) {
  double wanted[6], implied[6];
  if (source->GetGeoTransform(wanted) == CE_None &&
      (written->GetGeoTransform(implied) != CE_None || !sameTransform(wanted, implied)))
    written->SetGeoTransform(wanted);
  if (const OGRSpatialReference* crs = source->GetSpatialRef()) written->SetSpatialRef(crs);
  if (source->GetGCPCount() > 0)
    written->SetGCPs(source->GetGCPCount(), source->GetGCPs(), source->GetGCPSpatialRef());
  copyMetadata(source, written, nullptr);
  copyMetadata(source, written, "RPC");
  for (int j = 1; j <= written->GetRasterCount(); ++j) {
    // The written band holds a stored channel, which holds a source band.
    auto* to = static_cast<FitRasterBand*>(written->GetRasterBand(j));
    const int i = bands[static_cast<size_t>(to->storedChannel())];
    GDALRasterBand* from = source->GetRasterBand(i + 1);
    // A colour the file's model does not name (the alpha of grey and alpha or
    // RGBA, stored as luminance channels) is kept beside it.
    const GDALColorInterp colour = colours[static_cast<size_t>(i)];
    if (colour != GCI_Undefined && colour != to->GetColorInterpretation())
      to->SetColorInterpretation(colour);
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
  if (source->GetRasterCount() < 1)
    return refuse(CPLE_NotSupported, "LIBFIT: the source has no bands");
  const std::optional<NewRaster> raster = newRasterOf(source);
  if (!raster) return nullptr;
  const std::optional<fit::WriteRequest> request = creationRequest(*raster, options);
  if (!request) return nullptr;
  fit::FitLayout layout{};
  // Refused before anything is made: sizes past the format's are never written.
  if (const std::string why = fit::writeLayoutOf(*request, &layout); !why.empty())
    return refuse(CPLE_NotSupported, "LIBFIT: cannot write %s as FIT: %s", path, why.c_str());
  const std::vector<int> bands = storedBands(layout.colourModel, raster->colours);
  int blockWidth = 0, blockHeight = 0;
  source->GetRasterBand(1)->GetBlockSize(&blockWidth, &blockHeight);
  TileRowCopy copy(layout, raster->type, bands, blockWidth);
  if (!copy.ready())
    return refuse(CPLE_OutOfMemory, "LIBFIT: no memory for a tile row of %s", path);

  if (!progress(0, nullptr, progressData))
    return refuse(CPLE_UserInterrupt, "User terminated CreateCopy()");
  {
    const std::unique_ptr<CopyOutput> file = copyOutputFor(path);
    if (!file->opened())
      return refuse(CPLE_OpenFailed, "LIBFIT: cannot create a file for %s: %s", path,
                    strerror(errno));
    if (!copy.run(source, *file, path, progress, progressData)) return nullptr;
    if (!file->commit(deleted.setAsideMode()))
      return refuse(CPLE_FileIO, "LIBFIT: cannot put the written file at %s: %s", path,
                    strerror(errno));
    if (file->replaced()) dropReplacedSidecars(path);
  }
  deleted.drop();
  GDALOpenInfo info(path, GA_ReadOnly);
  GDALDataset* written = FitDataset::Open(&info);
  if (!written) return nullptr;
  keepInSidecar(source, written, bands, raster->colours);
  return written;
}

}  // namespace fitgdal
