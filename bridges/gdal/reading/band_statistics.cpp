// A band's statistics counted by the host library, the same count as
// fithost's info --stats, over the tiles GDAL's own computation would read.
#include <algorithm>
#include <cmath>

#include "reading/dataset.h"

namespace fitgdal {
namespace {

// Reports progress; false after a CPLError when the caller asked to stop.
bool progressed(GDALProgressFunc progress, void* progressData, double done) {
  if (!progress || progress(done, "", progressData)) return true;
  CPLError(CE_Failure, CPLE_UserInterrupt, "User terminated");
  return false;
}

// The step between the blocks GDAL's computation samples, counted row by
// row: about the square root of their number, and never the number of
// blocks a row, which would probe only the first column.
int64_t sampleStep(bool approxOK, int64_t across, int64_t down) {
  if (!approxOK) return 1;
  auto step = static_cast<int64_t>(std::max(1.0, std::sqrt(static_cast<double>(across * down))));
  if (step == across && across > 1) ++step;
  return step;
}

}  // namespace

bool FitRasterBand::countsOwnStatistics(bool approxOK) {
  if (!layer_.handle) return false;
  if (const Turn* turn = dataset().turn(); turn && !turn->identity()) return false;
  int hasNoData = FALSE;
  GetNoDataValue(&hasNoData);
  if (hasNoData || GetMaskFlags() != GMF_ALL_VALID) return false;
  return !approxOK || GetRasterSampleOverview(GDALSTAT_APPROX_NUMSAMPLES) == this;
}

CPLErr FitRasterBand::countSamples(bool approxOK, GDALProgressFunc progress, void* progressData,
                                   fit::host::StatisticsAccumulator* counted, int64_t* sampled) {
  const fit::host::LayerGeometry& g = layer_.geometry;
  const int64_t across = g.tilesAcross(), down = g.tilesDown();
  const int64_t step = sampleStep(approxOK, across, down);
  std::vector<uint8_t>& scratch = static_cast<FitDataset*>(poDS)->directScratch();
  scratch.resize(static_cast<size_t>(tileBytes_));
  *sampled = 0;
  int64_t zeros = 0;
  if (!progressed(progress, progressData, 0)) return CE_Failure;
  for (int64_t n = 0; n < across * down; n += step) {
    const auto r = static_cast<int32_t>(n / across), c = static_cast<int32_t>(n % across);
    const int64_t columns = std::min<int64_t>(g.tileWidth, g.width - int64_t{c} * g.tileWidth);
    const int64_t lines = std::min<int64_t>(g.tileHeight, g.height - int64_t{r} * g.tileHeight);
    *sampled += columns * lines;
    // A block GDAL holds is what the band shows, as in a direct read.
    if (GDALRasterBlock* cached = TryGetLockedBlockRef(c, r)) {
      counted->addTile(static_cast<const uint8_t*>(cached->GetDataRef()), g.tileWidth, columns,
                       lines);
      cached->DropLock();
    } else if (!tileHeld(r, c) && dataset().allowMissing()) {
      zeros += columns * lines;  // counted once, at the end: a header may claim millions
    } else {
      if (readTile(r, c, scratch.data()) != CE_None) return CE_Failure;
      counted->addTile(scratch.data(), g.tileWidth, columns, lines);
    }
    // Once a tile row, so that a header's millions of missing tiles cost little.
    const bool rowEnds = c + step >= across || n + step >= across * down;
    if (rowEnds && !progressed(progress, progressData,
                               static_cast<double>(n + 1) / static_cast<double>(across * down)))
      return CE_Failure;
  }
  counted->addZeros(zeros);
  return CE_None;
}

CPLErr FitRasterBand::ComputeStatistics(int approxOK, double* minimum, double* maximum,
                                        double* mean, double* standardDeviation,
                                        GDALProgressFunc progress, void* progressData) {
  if (!countsOwnStatistics(approxOK != FALSE))
    return GDALPamRasterBand::ComputeStatistics(approxOK, minimum, maximum, mean, standardDeviation,
                                                progress, progressData);
  fit::host::StatisticsAccumulator counted(layer_.sampleType);
  int64_t sampled = 0;
  if (countSamples(approxOK != FALSE, progress, progressData, &counted, &sampled) != CE_None)
    return CE_Failure;
  const fit::host::SampleStatistics s = counted.result();
  if (approxOK)
    SetMetadataItem("STATISTICS_APPROXIMATE", "YES");
  else if (GetMetadataItem("STATISTICS_APPROXIMATE"))
    SetMetadataItem("STATISTICS_APPROXIMATE", nullptr);
  SetValidPercent(static_cast<GUIntBig>(sampled), static_cast<GUIntBig>(s.count));
  if (s.count == 0) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "Failed to compute statistics, no valid pixels found in sampling.");
    return CE_Failure;
  }
  SetStatistics(s.minimum, s.maximum, s.mean, s.standardDeviation);
  if (minimum) *minimum = s.minimum;
  if (maximum) *maximum = s.maximum;
  if (mean) *mean = s.mean;
  if (standardDeviation) *standardDeviation = s.standardDeviation;
  return progressed(progress, progressData, 1) ? CE_None : CE_Failure;
}

CPLErr FitRasterBand::ComputeRasterMinMax(int approxOK, double* minMax) {
  int knownMinimum = FALSE, knownMaximum = FALSE;
  if (approxOK) {
    GetMinimum(&knownMinimum);
    GetMaximum(&knownMaximum);
  }
  if ((knownMinimum && knownMaximum) || !countsOwnStatistics(approxOK != FALSE))
    return GDALPamRasterBand::ComputeRasterMinMax(approxOK, minMax);
  fit::host::StatisticsAccumulator counted(layer_.sampleType);
  int64_t sampled = 0;
  if (countSamples(approxOK != FALSE, nullptr, nullptr, &counted, &sampled) != CE_None)
    return CE_Failure;
  const fit::host::SampleStatistics s = counted.result();
  if (s.count == 0) {
    CPLError(CE_Failure, CPLE_AppDefined,
             "Failed to compute min/max, no valid pixels found in sampling.");
    return CE_Failure;
  }
  minMax[0] = s.minimum;
  minMax[1] = s.maximum;
  return CE_None;
}

}  // namespace fitgdal
