#include <cstring>

#include "dataset.h"
#include "reports.h"

namespace fitgdal {
namespace {

int64_t tileKey(int64_t row, int64_t column, int64_t tilesAcross) {
  return row * tilesAcross + column;
}

}  // namespace

FitRasterBand::FitRasterBand(FitDataset* dataset, int band, LayerFacts facts, GDALDataType type)
    : facts_(std::move(facts)),
      tilesAcross_((int64_t{facts_.width} + facts_.tileWidth - 1) / facts_.tileWidth) {
  poDS = dataset;
  nBand = band;
  eDataType = type;
  nBlockXSize = facts_.tileWidth;
  nBlockYSize = facts_.tileHeight;
  // GDALMajorObject's setter, so that PAM keeps no .aux.xml for it.
  GDALMajorObject::SetDescription(facts_.name.c_str());
}

FitRasterBand::~FitRasterBand() { closeLayer(); }

const Plugin& FitRasterBand::plugin() const {
  return static_cast<const FitDataset*>(poDS)->plugin();
}

void FitRasterBand::closeLayer() {
  cancelAnnounced();
  facts_.handle.reset();
}

CPLErr FitRasterBand::IReadBlock(int x, int y, void* image) {
  if (!facts_.handle) {
    CPLError(CE_Failure, CPLE_AppDefined, "LIBFIT: band %d is closed", nBand);
    return CE_Failure;
  }
  if (!announced_.empty()) announced_.erase(tileKey(y, x, tilesAcross_));
  // Edge tiles are delivered whole, so the plug-in fills GDAL's whole block.
  void* destination = image;
  ReportCapture capture;
  const int result = plugin().entries.LayerRasterRead(facts_.handle.get(), y, x, &destination);
  if (result == 0) return capture.raise(false, {});
  return capture.raise(true, CPLSPrintf("LIBFIT: reading tile (%d, %d) of band %d of %s failed", y,
                                        x, nBand, poDS->GetDescription()));
}

CPLErr FitRasterBand::AdviseRead(int x, int y, int width, int height, int, int, GDALDataType,
                                 char**) {
  auto* dataset = static_cast<FitDataset*>(poDS);
  if (!dataset->readAhead() || !facts_.handle) return CE_None;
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
      plugin().entries.LayerRasterReadInitiate(facts_.handle.get(), r, c);
      announced_.insert(tileKey(r, c, tilesAcross_));
    }
  }
  return CE_None;
}

void FitRasterBand::cancelAnnounced() {
  if (!facts_.handle) return;
  for (int64_t key : announced_)
    plugin().entries.LayerRasterReadCancel(facts_.handle.get(),
                                           static_cast<int32_t>(key / tilesAcross_),
                                           static_cast<int32_t>(key % tilesAcross_));
  announced_.clear();
}

double FitRasterBand::GetMinimum(int* success) {
  // A header with no statistics stores zeros for both.
  if (facts_.minimum == 0 && facts_.maximum == 0) return GDALPamRasterBand::GetMinimum(success);
  if (success) *success = TRUE;
  return facts_.minimum;
}

double FitRasterBand::GetMaximum(int* success) {
  if (facts_.minimum == 0 && facts_.maximum == 0) return GDALPamRasterBand::GetMaximum(success);
  if (success) *success = TRUE;
  return facts_.maximum;
}

GDALColorInterp FitRasterBand::GetColorInterpretation() {
  struct Interpretation {
    const char* word;
    GDALColorInterp interpretation;
  };
  static constexpr Interpretation kByName[] = {{"Red", GCI_RedBand},
                                               {"Green", GCI_GreenBand},
                                               {"Blue", GCI_BlueBand},
                                               {"Alpha", GCI_AlphaBand},
                                               {"Luminance", GCI_GrayIndex}};
  for (const Interpretation& i : kByName)
    if (std::strstr(facts_.name.c_str(), i.word)) return i.interpretation;
  return GCI_Undefined;
}

}  // namespace fitgdal
