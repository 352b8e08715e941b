#include "dataset.h"
#include "reports.h"

namespace fitgdal {
namespace {

int64_t tileKey(int64_t row, int64_t column, int64_t tilesAcross) {
  return row * tilesAcross + column;
}

}  // namespace

FitRasterBand::FitRasterBand(FitDataset* dataset, int band, BandLayer layer, GDALDataType type)
    : layer_(std::move(layer)), tilesAcross_(layer_.geometry.tilesAcross()) {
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

const Plugin& FitRasterBand::plugin() const {
  return static_cast<const FitDataset*>(poDS)->plugin();
}

void FitRasterBand::closeLayer() {
  cancelAnnounced();
  layer_.handle.reset();
}

CPLErr FitRasterBand::IReadBlock(int x, int y, void* image) {
  if (!layer_.handle) {
    CPLError(CE_Failure, CPLE_AppDefined, "LIBFIT: band %d is closed", nBand);
    return CE_Failure;
  }
  if (!announced_.empty()) announced_.erase(tileKey(y, x, tilesAcross_));
  // Edge tiles are delivered whole, so the plug-in fills GDAL's whole block.
  void* destination = image;
  ReportCapture capture;
  const int result = plugin().entries.LayerRasterRead(layer_.handle.get(), y, x, &destination);
  if (result == 0) return capture.raise(false, {});
  return capture.raise(true, CPLSPrintf("LIBFIT: reading tile (%d, %d) of band %d of %s failed", y,
                                        x, nBand, poDS->GetDescription()));
}

CPLErr FitRasterBand::AdviseRead(int x, int y, int width, int height, int, int, GDALDataType,
                                 char**) {
  auto* dataset = static_cast<FitDataset*>(poDS);
  if (!dataset->readAhead() || !layer_.handle) return CE_None;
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
