#include <algorithm>
#include <cstring>

#include "dataset.h"
#include "format/colour_models.h"
#include "reports.h"

namespace fitgdal {
namespace {

int64_t tileKey(int64_t row, int64_t column, int64_t tilesAcross) {
  return row * tilesAcross + column;
}

// How many stored tiles the upright view keeps decoded per band: a turned
// block straddles at most four, and its neighbour along the row shares two.
constexpr size_t kDecodedTilesKept = 8;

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
  GDALMajorObject::SetDescription(layer_.name.c_str());
}

FitRasterBand::~FitRasterBand() { closeLayer(); }

const Plugin& FitRasterBand::plugin() const { return dataset().plugin(); }

const FitDataset& FitRasterBand::dataset() const { return *static_cast<const FitDataset*>(poDS); }

void FitRasterBand::turn(const Turn& turn) {
  nRasterXSize = turn.viewWidth();
  nRasterYSize = turn.viewHeight();
  if (turn.transposed) std::swap(nBlockXSize, nBlockYSize);
}

void FitRasterBand::closeLayer() {
  cancelAnnounced();
  layer_.handle.reset();
}

bool FitRasterBand::tileHeld(int32_t r, int32_t c) const {
  const fit::host::FileLayout& file = dataset().fileLayout();
  const fit::ColourModel* model = fit::colourModelOf(file.layout.colourModel);
  // A model the plug-in does not read fails at the read itself.
  if (!model) return true;
  for (const int32_t channel : fit::decodedChannels(*model, layer_.channel))
    if (!fit::channelTileStored(file.layout, file.tiles.present, channel, r, c)) return false;
  return true;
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
  if (dataset().turn()) return readTurnedBlock(x, y, image);
  return readTile(y, x, image);
}

const std::vector<uint8_t>* FitRasterBand::cachedTile(int32_t r, int32_t c) {
  const int64_t key = tileKey(r, c, tilesAcross_);
  for (auto it = decoded_.begin(); it != decoded_.end(); ++it) {
    if (it->key != key) continue;
    decoded_.splice(decoded_.begin(), decoded_, it);
    return &decoded_.front().samples;
  }
  DecodedTile tile{key, {}};
  if (decoded_.size() >= kDecodedTilesKept) {
    tile.samples = std::move(decoded_.back().samples);  // reuse the oldest tile's memory
    decoded_.pop_back();
  }
  tile.samples.resize(static_cast<size_t>(tileBytes_));
  if (readTile(r, c, tile.samples.data()) != CE_None) return nullptr;
  decoded_.push_front(std::move(tile));
  return &decoded_.front().samples;
}

CPLErr FitRasterBand::readTurnedBlock(int x, int y, void* image) {
  const Turn& turn = *dataset().turn();
  const int bytes = GDALGetDataTypeSizeBytes(eDataType);
  const int64_t x0 = int64_t{x} * nBlockXSize, y0 = int64_t{y} * nBlockYSize;
  const int64_t columns = std::min<int64_t>(nBlockXSize, nRasterXSize - x0);
  const int64_t rows = std::min<int64_t>(nBlockYSize, nRasterYSize - y0);
  auto* out = static_cast<uint8_t*>(image);
  // What lies beyond the raster's edge is GDAL's padding.
  std::memset(out, 0, size_t{1} * nBlockXSize * nBlockYSize * bytes);
  const std::vector<uint8_t>* tile = nullptr;
  int32_t tileRow = -1, tileColumn = -1;
  for (int64_t j = 0; j < rows; ++j) {
    for (int64_t i = 0; i < columns; ++i) {
      int64_t column = 0, row = 0;
      turn.storedOf(x0 + i, y0 + j, &column, &row);
      const auto r = static_cast<int32_t>(row / layer_.geometry.tileHeight);
      const auto c = static_cast<int32_t>(column / layer_.geometry.tileWidth);
      if (r != tileRow || c != tileColumn) {
        tile = cachedTile(r, c);
        if (!tile) return CE_Failure;
        tileRow = r;
        tileColumn = c;
      }
      const int64_t inTile = (row % layer_.geometry.tileHeight) * layer_.geometry.tileWidth +
                             column % layer_.geometry.tileWidth;
      std::memcpy(out + (j * nBlockXSize + i) * bytes, tile->data() + inTile * bytes,
                  static_cast<size_t>(bytes));
    }
  }
  return CE_None;
}

CPLErr FitRasterBand::IWriteBlock(int, int, void*) { return dataset().refuseWrite(); }

CPLErr FitRasterBand::IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* data,
                                int bufferWidth, int bufferHeight, GDALDataType type,
                                GSpacing pixelSpace, GSpacing lineSpace,
                                GDALRasterIOExtraArg* extra) {
  if (flag == GF_Write) return dataset().refuseWrite();
  return GDALPamRasterBand::IRasterIO(flag, x, y, width, height, data, bufferWidth, bufferHeight,
                                      type, pixelSpace, lineSpace, extra);
}

CPLErr FitRasterBand::AdviseRead(int x, int y, int width, int height, int, int, GDALDataType,
                                 char**) {
  auto* dataset = static_cast<FitDataset*>(poDS);
  // The upright view's windows are not the stored tiles' grid: it reads without announcing.
  if (!dataset->readAhead() || !layer_.handle || dataset->turn()) return CE_None;
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > nRasterXSize - width ||
      y > nRasterYSize - height) {
    CPLError(CE_Failure, CPLE_IllegalArg, "LIBFIT: AdviseRead window outside band %d", nBand);
    return CE_Failure;
  }
  // A new window replaces the last one: its unread tiles would only hold memory.
  cancelAnnounced();
  for (int r = y / nBlockYSize; r <= (y + height - 1) / nBlockYSize; ++r) {
    for (int c = x / nBlockXSize; c <= (x + width - 1) / nBlockXSize; ++c) {
      // A block in GDAL's cache will not be read from the plug-in again.
      if (GDALRasterBlock* cached = TryGetLockedBlockRef(c, r)) {
        cached->DropLock();
        continue;
      }
      // A tile the file lacks is never read from the plug-in (refused or zeros here).
      if (!tileHeld(r, c)) continue;
      plugin().entries.LayerRasterReadInitiate(layer_.handle.get(), r, c);
      announced_.insert(tileKey(r, c, tilesAcross_));
    }
  }
  return CE_None;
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

GDALColorInterp FitRasterBand::GetColorInterpretation() {
  switch (fit::host::meaningWithin(layer_.name.c_str())) {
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

}  // namespace fitgdal
