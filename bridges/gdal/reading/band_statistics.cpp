// A band's statistics counted by the host library, the same count as
// fithost's info --stats, over the tiles GDAL's own computation would read.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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

// Threads that count: GDAL_NUM_THREADS (a number or ALL_CPUS) when set,
// else up to four of the machine's processors.
int countingThreads() {
  const char* wanted = CPLGetConfigOption("GDAL_NUM_THREADS", nullptr);
  const int processors = CPLGetNumCPUs();
  if (!wanted) return std::min(4, processors);
  if (EQUAL(wanted, "ALL_CPUS")) return processors;
  return static_cast<int>(
      std::clamp<long>(std::strtol(wanted, nullptr, 10), 1, std::max(1, processors)));
}

// Counts tiles on worker threads while the caller decodes the next ones:
// the plug-in decodes a file's tiles one at a time, and counting a tile
// costs more than decoding it. Each worker keeps its own count; finish
// merges them. With no workers the caller counts each tile itself. Tile
// buffers are made as tiles are read: a header's tiles may be as large as
// the format allows and all missing, counted as zeros without a buffer.
class TileCounter {
 public:
  TileCounter(fit::host::SampleType type, int64_t tileBytes, int workers)
      : tileBytes_(static_cast<size_t>(tileBytes)),
        mostBuffers_(static_cast<size_t>(workers) + 2),
        counts_(static_cast<size_t>(workers) + 1, fit::host::StatisticsAccumulator(type)) {
    // Fewer workers, down to none, when the system has no more threads to give.
    try {
      for (int i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(i + 1); });
    } catch (const std::system_error&) {
    }
  }
  TileCounter(const TileCounter&) = delete;
  TileCounter& operator=(const TileCounter&) = delete;
  ~TileCounter() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // A tile buffer to decode into, once one is free.
  uint8_t* nextBuffer() {
    std::unique_lock<std::mutex> hold(lock_);
    if (free_.empty() && buffers_.size() < mostBuffers_)
      return buffers_.emplace_back(tileBytes_).data();
    freed_.wait(hold, [this] { return !free_.empty(); });
    uint8_t* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  // Counts the first columns of lines lines of buffer (tileWidth samples a
  // line), on a worker when there is one; the buffer then comes free again.
  void count(uint8_t* buffer, int64_t tileWidth, int64_t columns, int64_t lines) {
    if (workers_.empty()) {
      counts_[0].addTile(buffer, tileWidth, columns, lines);
      giveBack(buffer);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back({buffer, tileWidth, columns, lines});
    }
    wake_.notify_one();
  }
  // Returns a buffer uncounted.
  void giveBack(uint8_t* buffer) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      free_.push_back(buffer);
    }
    freed_.notify_one();
  }
  // The caller's own count, for tiles counted where they are (GDAL's blocks, zeros).
  fit::host::StatisticsAccumulator& own() { return counts_[0]; }
  // Waits for every tile handed over and merges all the counts into *into.
  void finish(fit::host::StatisticsAccumulator* into) {
    std::unique_lock<std::mutex> hold(lock_);
    freed_.wait(hold, [this] { return free_.size() == buffers_.size(); });
    for (const fit::host::StatisticsAccumulator& c : counts_) into->merge(c);
  }

 private:
  struct Job {
    uint8_t* buffer;
    int64_t tileWidth, columns, lines;
  };
  void work(size_t own) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return ending_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      const Job job = jobs_.front();
      jobs_.pop_front();
      hold.unlock();
      counts_[own].addTile(job.buffer, job.tileWidth, job.columns, job.lines);
      hold.lock();
      free_.push_back(job.buffer);
      freed_.notify_one();
    }
  }

  size_t tileBytes_, mostBuffers_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<fit::host::StatisticsAccumulator> counts_;  // 0: the caller's
  std::vector<uint8_t*> free_;
  std::deque<Job> jobs_;
  std::mutex lock_;
  std::condition_variable wake_, freed_;
  bool ending_ = false;
  std::vector<std::thread> workers_;
};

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
  const int64_t tiles = (across * down + step - 1) / step;
  // A few tiles are counted sooner than threads start.
  TileCounter counter(layer_.sampleType, tileBytes_, tiles >= 8 ? countingThreads() - 1 : 0);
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
      counter.own().addTile(static_cast<const uint8_t*>(cached->GetDataRef()), g.tileWidth, columns,
                            lines);
      cached->DropLock();
    } else if (!tileHeld(r, c) && dataset().allowMissing()) {
      zeros += columns * lines;  // counted once, at the end: a header may claim millions
    } else {
      uint8_t* buffer = counter.nextBuffer();
      if (readTile(r, c, buffer) != CE_None) {
        counter.giveBack(buffer);
        return CE_Failure;
      }
      counter.count(buffer, g.tileWidth, columns, lines);
    }
    // Once a tile row, so that a header's millions of missing tiles cost little.
    const bool rowEnds = c + step >= across || n + step >= across * down;
    if (rowEnds && !progressed(progress, progressData,
                               static_cast<double>(n + 1) / static_cast<double>(across * down)))
      return CE_Failure;
  }
  counter.own().addZeros(zeros);
  counter.finish(counted);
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
