#include <algorithm>
#include <cstring>

#include "base/reports.h"
#include "reading/dataset.h"
#include "reading/direct_read.h"

namespace fitgdal {
namespace {

int64_t tileKey(int64_t row, int64_t column, int64_t tilesAcross) {
  return row * tilesAcross + column;
}

template <typename Sample>
void copyStridedAs(uint8_t* destination, const uint8_t* source, int64_t count, int64_t stride) {
  auto* out = reinterpret_cast<Sample*>(destination);
  const auto* in = reinterpret_cast<const Sample*>(source);
  for (int64_t n = 0; n < count; ++n) out[n] = in[n * stride];
}

// Copies count samples of bytes each to destination, taking every stride-th
// sample of source (a negative stride walks backwards).
void copyStrided(uint8_t* destination, const uint8_t* source, int64_t count, int64_t stride,
                 int bytes) {
  switch (bytes) {
    case 1:
      return copyStridedAs<uint8_t>(destination, source, count, stride);
    case 2:
      return copyStridedAs<uint16_t>(destination, source, count, stride);
    case 4:
      return copyStridedAs<uint32_t>(destination, source, count, stride);
    default:
      return copyStridedAs<uint64_t>(destination, source, count, stride);
  }
}

}  // namespace

FitRasterBand::FitRasterBand(FitDataset* dataset, int band, BandLayer layer, GDALDataType type)
    : layer_(std::move(layer)),
      // The dataset has refused tiles of more than 2 GiB before making bands.
      tileBytes_(static_cast<int32_t>(int64_t{layer_.geometry.tileWidth} *
                                      layer_.geometry.tileHeight * GDALGetDataTypeSizeBytes(type))),
      tilesAcross_(layer_.geometry.tilesAcross()) {
  poDS = dataset;
  nBand = band;
  eDataType = type;
  nBlockXSize = layer_.geometry.tileWidth;
  nBlockYSize = layer_.geometry.tileHeight;
  // GDALMajorObject's setter, so that PAM keeps no .aux.xml for it.
  // NOLINTNEXTLINE(bugprone-parent-virtual-call): passing over PAM's override is the point.
  GDALMajorObject::SetDescription(layer_.name.c_str());
}

FitRasterBand::~FitRasterBand() { closeLayer(); }

const Plugin& FitRasterBand::plugin() const { return dataset().plugin(); }

const FitDataset& FitRasterBand::dataset() const { return *static_cast<const FitDataset*>(poDS); }

void FitRasterBand::turn(const Turn& turn) {
  // Bytes of decoded stored tiles the view may keep; a smaller bound trades
  // decoding again for memory.
  keptBytes_ = std::max<int64_t>(
      0, CPLAtoGIntBig(CPLGetConfigOption("FIT_UPRIGHT_CACHE_BYTES", "67108864")));
  nRasterXSize = turn.viewWidth();
  nRasterYSize = turn.viewHeight();
  if (turn.transposed) std::swap(nBlockXSize, nBlockYSize);
}

void FitRasterBand::closeLayer() {
  cancelAnnounced();
  layer_.handle.reset();
}

bool FitRasterBand::tileHeld(int32_t r, int32_t c) const {
  return fit::host::layerTileHeld(dataset().fileLayout(), layer_.channel, r, c);
}

CPLErr FitRasterBand::readTile(int32_t r, int32_t c, void* destination) {
  if (!announced_.empty()) announced_.erase(tileKey(r, c, tilesAcross_));
  if (!tileHeld(r, c)) {
    if (dataset().allowMissing()) {
      std::memset(destination, 0, static_cast<size_t>(tileBytes_));
      return CE_None;
    }
    const fit::TileCount& tiles = dataset().fileLayout().tiles;
    CPLError(CE_Failure, CPLE_FileIO,
             "LIBFIT: tile (%d, %d) of band %d is missing from %s, which holds %d of %d tiles; "
             "open with ALLOW_MISSING=YES to read missing tiles as zeros",
             r, c, nBand, poDS->GetDescription(), tiles.held(), tiles.total);
    return CE_Failure;
  }
  if (!static_cast<FitDataset*>(poDS)->pluginCurrent()) return CE_Failure;
  // Edge tiles are delivered whole, so the plug-in fills the whole tile.
  ReportCapture capture;
  const int result = plugin().entries.LayerRasterRead(layer_.handle.get(), r, c, &destination);
  if (result == 0) return capture.raise(false, {});
  return capture.raise(true, CPLSPrintf("LIBFIT: reading tile (%d, %d) of band %d of %s failed", r,
                                        c, nBand, poDS->GetDescription()));
}

CPLErr FitRasterBand::IReadBlock(int x, int y, void* image) {
  if (!layer_.handle) {
    CPLError(CE_Failure, CPLE_AppDefined, "LIBFIT: band %d is closed", nBand);
    return CE_Failure;
  }
  const Turn* turn = dataset().turn();
  if (turn && !turn->identity()) return readTurnedBlock(x, y, image);
  return readTile(y, x, image);
}

size_t FitRasterBand::decodedTilesKept() const {
  // A row of turned blocks straddles two rows of stored tiles, which the next
  // row of blocks shares: keep as many as two rows of blocks touch, but never
  // more than the memory bound allows, down to the one tile being turned.
  const int64_t blocksAcross = (int64_t{nRasterXSize} + nBlockXSize - 1) / nBlockXSize;
  const int64_t touched = 2 * (blocksAcross + 1) + 2;
  return static_cast<size_t>(std::max<int64_t>(1, std::min(touched, keptBytes_ / tileBytes_)));
}

const std::vector<uint8_t>* FitRasterBand::cachedTile(int32_t r, int32_t c) {
  const int64_t key = tileKey(r, c, tilesAcross_);
  for (auto it = decoded_.begin(); it != decoded_.end(); ++it) {
    if (it->key != key) continue;
    decoded_.splice(decoded_.begin(), decoded_, it);
    return &decoded_.front().samples;
  }
  DecodedTile tile{key, {}};
  if (decoded_.size() >= decodedTilesKept()) {
    tile.samples = std::move(decoded_.back().samples);  // reuse the oldest tile's memory
    decoded_.pop_back();
  }
  tile.samples.resize(static_cast<size_t>(tileBytes_));
  if (readTile(r, c, tile.samples.data()) != CE_None) return nullptr;
  decoded_.push_front(std::move(tile));
  return &decoded_.front().samples;
}

CPLErr FitRasterBand::readTurnedBlock(int x, int y, void* image) {
  const int bytes = GDALGetDataTypeSizeBytes(eDataType);
  const int64_t x0 = int64_t{x} * nBlockXSize, y0 = int64_t{y} * nBlockYSize;
  const int columns = static_cast<int>(std::min<int64_t>(nBlockXSize, nRasterXSize - x0));
  const int rows = static_cast<int>(std::min<int64_t>(nBlockYSize, nRasterYSize - y0));
  // What lies beyond the raster's edge is GDAL's padding, and a missing tile
  // allowed to read as zeros stays as this leaves it.
  std::memset(image, 0, size_t{1} * nBlockXSize * nBlockYSize * bytes);
  // Tile by tile, so that each stored tile under the block is decoded once
  // however few the view keeps.
  const TileRange tiles =
      storedTilesUnder(static_cast<int>(x0), static_cast<int>(y0), columns, rows);
  for (int32_t r = tiles.firstRow; r <= tiles.lastRow; ++r)
    for (int32_t c = tiles.firstColumn; c <= tiles.lastColumn; ++c) {
      if (!tileHeld(r, c) && dataset().allowMissing()) continue;
      const std::vector<uint8_t>* tile = cachedTile(r, c);
      if (!tile) return CE_Failure;
      copyTurnedFrom(*tile, r, c, x0, y0, columns, rows, static_cast<uint8_t*>(image));
    }
  return CE_None;
}

void FitRasterBand::copyTurnedFrom(const std::vector<uint8_t>& tile, int32_t r, int32_t c,
                                   int64_t x0, int64_t y0, int64_t columns, int64_t rows,
                                   uint8_t* out) const {
  const Turn& turn = *dataset().turn();
  const int bytes = GDALGetDataTypeSizeBytes(eDataType);
  const int64_t tileWidth = layer_.geometry.tileWidth, tileHeight = layer_.geometry.tileHeight;
  // Along a view row the stored pixel moves by one along one stored axis.
  const int64_t step = turn.reverseX ? -1 : 1;
  for (int64_t j = 0; j < rows; ++j) {
    for (int64_t i = 0; i < columns;) {
      int64_t column = 0, row = 0;
      turn.storedOf(x0 + i, y0 + j, &column, &row);
      // The run of view pixels that stays inside the stored tile under (i, j).
      const int64_t along = turn.transposed ? row % tileHeight : column % tileWidth;
      const int64_t size = turn.transposed ? tileHeight : tileWidth;
      const int64_t run = std::min(columns - i, step > 0 ? size - along : along + 1);
      if (row / tileHeight == r && column / tileWidth == c) {
        const int64_t first = (row % tileHeight) * tileWidth + column % tileWidth;
        copyStrided(out + (j * nBlockXSize + i) * bytes, tile.data() + first * bytes, run,
                    turn.transposed ? step * tileWidth : step, bytes);
      }
      i += run;
    }
  }
}

CPLErr FitRasterBand::IWriteBlock(int x, int y, void* image) {
  PixelWriter* writer = dataset().pixelWriter();
  if (!writer) return dataset().refuseWrite();
  return writer->writeBlock(*this, x, y, image);
}

bool FitRasterBand::reopenLayer(FitFile* file) {
  const fit::loader::FitPlugin& p = plugin().entries;
  fit::host::LayerGeometry g;
  int32_t zero = 0;
  FitLayer* layer = nullptr;
  const int opened = p.LayerOpen(file, layer_.name.c_str(), &g.pixelType, &g.width, &g.height,
                                 &zero, &g.tileWidth, &g.tileHeight, &layer);
  layer_.handle = LayerHandle(p, layer);
  return opened == 0 && layer;
}

void FitRasterBand::forgetTile(int32_t r, int32_t c) {
  const int64_t key = tileKey(r, c, tilesAcross_);
  if (announced_.erase(key) != 0 && layer_.handle)
    plugin().entries.LayerRasterReadCancel(layer_.handle.get(), r, c);
  decoded_.remove_if([key](const DecodedTile& t) { return t.key == key; });
}

CPLErr FitRasterBand::tileSamples(int32_t r, int32_t c, uint8_t* into, const uint8_t** samples,
                                  GDALRasterBlock** locked) {
  *locked = TryGetLockedBlockRef(c, r);
  if (*locked) {
    *samples = static_cast<const uint8_t*>((*locked)->GetDataRef());
    return CE_None;
  }
  *samples = nullptr;
  if (!tileHeld(r, c) && dataset().allowMissing()) return CE_None;
  if (readTile(r, c, into) != CE_None) return CE_Failure;
  *samples = into;
  return CE_None;
}

void FitRasterBand::announceRow(int64_t r, int32_t firstColumn, int32_t lastColumn) {
  const auto row = static_cast<int32_t>(r);
  for (int32_t c = firstColumn; c <= lastColumn; ++c)
    if (!announced_.contains(tileKey(row, c, tilesAcross_))) announce(row, c);
}

CPLErr FitRasterBand::IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* data,
                                int bufferWidth, int bufferHeight, GDALDataType type,
                                GSpacing pixelSpace, GSpacing lineSpace,
                                GDALRasterIOExtraArg* extra) {
  if (flag == GF_Write && !dataset().pixelWriter()) return dataset().refuseWrite();
  if (flag == GF_Read) static_cast<FitDataset*>(poDS)->fetchAhead(x, y, width, height, 1, &nBand);
  // Zeros need no block: GDAL's would be as large as the header's tile claims.
  if (flag == GF_Read && readsAsZeros(x, y, width, height)) {
    fillZeros(static_cast<uint8_t*>(data), bufferWidth, bufferHeight, type, pixelSpace, lineSpace);
    return CE_None;
  }
  // Writes go through GDAL's blocks, which the pixel writer stores tile by tile.
  if (flag == GF_Read && readsDirect(*this, x, y, width, height, bufferWidth, bufferHeight, type)) {
    FitRasterBand* self = this;
    const DirectRequest request{x,          y,         width, height, static_cast<uint8_t*>(data),
                                pixelSpace, lineSpace, 0,     extra};
    // Each request decodes into a scratch of its own: threads may share a dataset.
    std::vector<uint8_t> scratch;
    return readDirect({&self, 1}, request, scratch);
  }
  return GDALPamRasterBand::IRasterIO(flag, x, y, width, height, data, bufferWidth, bufferHeight,
                                      type, pixelSpace, lineSpace, extra);
}

FitRasterBand::TileRange FitRasterBand::storedTilesUnder(int x, int y, int width,
                                                         int height) const {
  int64_t c0 = x, r0 = y, c1 = int64_t{x} + width - 1, r1 = int64_t{y} + height - 1;
  if (const Turn* turn = dataset().turn()) {
    // Opposite corners of the window are opposite corners of its stored rectangle.
    turn->storedOf(x, y, &c0, &r0);
    turn->storedOf(int64_t{x} + width - 1, int64_t{y} + height - 1, &c1, &r1);
  }
  const int64_t tileWidth = layer_.geometry.tileWidth, tileHeight = layer_.geometry.tileHeight;
  return {static_cast<int32_t>(std::min(r0, r1) / tileHeight),
          static_cast<int32_t>(std::max(r0, r1) / tileHeight),
          static_cast<int32_t>(std::min(c0, c1) / tileWidth),
          static_cast<int32_t>(std::max(c0, c1) / tileWidth)};
}

bool FitRasterBand::readsAsZeros(int x, int y, int width, int height) const {
  // While pixels are written, GDAL's cache may hold blocks of tiles the file lacks.
  if (!dataset().allowMissing() || dataset().pixelWriter() || !layer_.handle || width <= 0 ||
      height <= 0 || x < 0 || y < 0 || x > nRasterXSize - width || y > nRasterYSize - height)
    return false;
  if (dataset().fileLayout().tiles.held() == 0) return true;
  const TileRange tiles = storedTilesUnder(x, y, width, height);
  for (int32_t r = tiles.firstRow; r <= tiles.lastRow; ++r)
    for (int32_t c = tiles.firstColumn; c <= tiles.lastColumn; ++c)
      if (tileHeld(r, c)) return false;
  return true;
}

void fillZeros(uint8_t* data, int width, int height, GDALDataType type, GSpacing pixelSpace,
               GSpacing lineSpace) {
  const double zero = 0;
  for (int j = 0; j < height; ++j)
    GDALCopyWords64(&zero, GDT_Float64, 0, data + j * lineSpace, type, static_cast<int>(pixelSpace),
                    width);
}

void FitRasterBand::addStoredTileBytes(int x, int y, int width, int height,
                                       std::vector<ByteRange>* out) {
  const TileRange tiles = storedTilesUnder(x, y, width, height);
  for (int32_t r = tiles.firstRow; r <= tiles.lastRow; ++r)
    for (int32_t c = tiles.firstColumn; c <= tiles.lastColumn; ++c) {
      if (tileAtHand(r, c)) continue;
      for (const fit::host::StoredTileBytes& t :
           fit::host::layerTileBytes(dataset().fileLayout(), layer_.channel, r, c))
        out->push_back({t.offset, t.size});
    }
}

bool FitRasterBand::tileAtHand(int32_t r, int32_t c) {
  if (dataset().turn()) {
    const int64_t key = tileKey(r, c, tilesAcross_);
    return std::ranges::any_of(decoded_, [key](const DecodedTile& t) { return t.key == key; });
  }
  GDALRasterBlock* cached = TryGetLockedBlockRef(c, r);
  if (cached) cached->DropLock();
  return cached != nullptr;
}

CPLErr FitRasterBand::AdviseRead(int x, int y, int width, int height, int, int, GDALDataType,
                                 char**) {
  if (!startAnnouncing(x, y, width, height)) return CE_Failure;
  if (!dataset().readAhead() || !layer_.handle) return CE_None;
  const TileRange tiles = storedTilesUnder(x, y, width, height);
  for (int32_t r = tiles.firstRow; r <= tiles.lastRow; ++r)
    for (int32_t c = tiles.firstColumn; c <= tiles.lastColumn; ++c) announce(r, c);
  return CE_None;
}

bool FitRasterBand::startAnnouncing(int x, int y, int width, int height) {
  if (!dataset().readAhead()) return true;
  // After a write the plug-in may open the file again: announce to the new open.
  if (!static_cast<FitDataset*>(poDS)->pluginCurrent()) return false;
  if (!layer_.handle) return true;
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > nRasterXSize - width ||
      y > nRasterYSize - height) {
    CPLError(CE_Failure, CPLE_IllegalArg, "LIBFIT: AdviseRead window outside band %d", nBand);
    return false;
  }
  // A new window replaces the last one: its unread tiles would only hold memory.
  cancelAnnounced();
  return true;
}

void FitRasterBand::announce(int32_t r, int32_t c) {
  // A tile at hand will not be read from the plug-in again, and one the
  // file lacks never is (refused, or zeros made here).
  if (!dataset().readAhead() || !layer_.handle || tileAtHand(r, c) || !tileHeld(r, c)) return;
  plugin().entries.LayerRasterReadInitiate(layer_.handle.get(), r, c);
  announced_.insert(tileKey(r, c, tilesAcross_));
}

void FitRasterBand::cancelAnnounced() {
  if (!layer_.handle) return;
  for (int64_t key : announced_)
    plugin().entries.LayerRasterReadCancel(layer_.handle.get(),
                                           static_cast<int32_t>(key / tilesAcross_),
                                           static_cast<int32_t>(key % tilesAcross_));
  announced_.clear();
}

double FitRasterBand::GetMinimum(int* success) {
  // A header with no statistics stores zeros for both.
  if (layer_.minimum == 0 && layer_.maximum == 0) return GDALPamRasterBand::GetMinimum(success);
  if (success) *success = TRUE;
  return layer_.minimum;
}

double FitRasterBand::GetMaximum(int* success) {
  if (layer_.minimum == 0 && layer_.maximum == 0) return GDALPamRasterBand::GetMaximum(success);
  if (success) *success = TRUE;
  return layer_.maximum;
}

GDALColorInterp colourOf(fit::host::LayerMeaning meaning) {
  switch (meaning) {
    case fit::host::LayerMeaning::kRed:
      return GCI_RedBand;
    case fit::host::LayerMeaning::kGreen:
      return GCI_GreenBand;
    case fit::host::LayerMeaning::kBlue:
      return GCI_BlueBand;
    case fit::host::LayerMeaning::kAlpha:
      return GCI_AlphaBand;
    case fit::host::LayerMeaning::kGrey:
      return GCI_GrayIndex;
    case fit::host::LayerMeaning::kOther:
      break;
  }
  return GCI_Undefined;
}

GDALColorInterp FitRasterBand::GetColorInterpretation() {
  // A copy keeps there what its colour model cannot say (grey and alpha, RGBA).
  if (const GDALColorInterp kept = GDALPamRasterBand::GetColorInterpretation();
      kept != GCI_Undefined)
    return kept;
  const GDALColorInterp colour = colourOf(fit::host::meaningWithin(layer_.name.c_str()));
  // The later bands of a grey image are undefined, as GeoTIFF presents them:
  // a copy into GeoTIFF then needs no .aux.xml to say "grey".
  return colour == GCI_GrayIndex && nBand != 1 ? GCI_Undefined : colour;
}

}  // namespace fitgdal
