// fithost read: every tile of every layer through fitLayerRasterRead, with a
// checksum per layer of the image area and the throughput.
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "file_layout.h"
#include "files.h"
#include "pixel_types.h"
#include "session.h"
#include "signals.h"
#include "tile_rows.h"

namespace fithost {
namespace {

struct ReadOptions {
  std::string file;
  bool readAhead = false;
  bool memmap = false;
  int threads = 1;
  bool allowMissing = false;
};

struct LayerJob {
  size_t index = 0;
  OpenLayer layer;
  uint64_t checksum = 0;
  int64_t delivered = 0;
  std::string error;     // set when a tile read failed
  bool stopped = false;  // another layer failed first
};

// Reads one layer top to bottom and hashes its image lines in order, so the
// checksum is independent of how the file stores or tiles them. The first
// failure sets stop, and every layer ends at its next tile, withdrawing what
// it had announced.
void readLayer(const FitPlugin& plugin, LayerJob& job, int bytes, bool announce, Progress& progress,
               std::atomic<bool>& stop) {
  const LayerGeometry& g = job.layer.geometry;
  TileRowReader reader(plugin, job.layer.handle.get(), g, bytes, announce);
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  std::vector<uint8_t> row;
  for (int64_t r = 0; r < g.tilesDown(); ++r) {
    if (!reader.readRow(r, row, &progress, &stop)) {
      job.stopped = reader.failedColumn() < 0;
      if (job.stopped) break;
      stop = true;
      job.error = "reading tile (" + std::to_string(reader.failedRow()) + ", " +
                  std::to_string(reader.failedColumn()) + ") of " +
                  layerLabel(job.index, job.layer.name) + " failed";
      break;
    }
    XXH64_update(state, row.data(), row.size());
  }
  job.checksum = XXH64_digest(state);
  XXH64_freeState(state);
  job.delivered = reader.deliveredBytes();
}

std::string throughput(double bytes, double seconds) {
  if (seconds <= 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB/s", bytes / seconds / (1024.0 * 1024.0));
  return text;
}

int runRead(const GlobalOptions& global, const ReadOptions& options) {
  checkInput(options.file);
  Session session({global.pluginPath, options.readAhead, options.memmap});
  const FitPlugin& p = session.plugin();
  const int threads = std::max(1, options.threads);
  // Held until after the closes, which wait for the read-ahead worker's last decode.
  std::unique_ptr<MappedReadGuard> mapped;
  if (options.memmap) mapped = std::make_unique<MappedReadGuard>(options.file);

  // With read-ahead the plug-in locks each file, so every thread shares one
  // open file. Without it the host must not read one file from two threads,
  // so each thread gets a file of its own.
  std::vector<FileHandle> files;
  std::vector<std::string> names;
  files.push_back(session.openImage(options.file, &names));
  const int fileCount =
      options.readAhead ? 1 : std::min<int>(threads, std::max<size_t>(1, names.size()));
  for (int i = 1; i < fileCount; ++i) files.emplace_back(p, session.openExisting(options.file));

  // Layer i is read by thread i % threads, on that thread's file.
  std::vector<std::unique_ptr<LayerJob>> jobs;
  std::vector<OpenLayer> probe;
  for (size_t i = 0; i < names.size(); ++i) {
    auto job = std::make_unique<LayerJob>();
    job->index = i;
    job->layer = openLayer(p, files[i % files.size()].get(), names[i]);
    jobs.push_back(std::move(job));
  }
  for (auto& job : jobs) probe.push_back({job->layer.name, job->layer.geometry, {}});
  const LayerGeometry g = commonGeometry(session, probe, options.file);
  const int bytes = bytesPerSample(session.pixelTypeName(g.pixelType));
  checkTilesPresent(options.file, options.allowMissing, global.quiet);

  Progress progress("reading", static_cast<int64_t>(jobs.size()) * g.tilesAcross() * g.tilesDown(),
                    global.quiet);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  auto work = [&](size_t first) {
    for (size_t i = first; i < jobs.size() && !stop; i += threads)
      readLayer(p, *jobs[i], bytes, options.readAhead, progress, stop);
  };
  if (threads == 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads && static_cast<size_t>(t) < jobs.size(); ++t)
      pool.emplace_back(work, static_cast<size_t>(t));
    for (std::thread& thread : pool) thread.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.finish();

  int64_t total = 0;
  std::string failure;
  for (const auto& job : jobs)
    if (failure.empty()) failure = job->error;
  if (!failure.empty()) throw Failure(failure);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const LayerJob& job = *jobs[i];
    total += job.delivered;
    std::printf("layer %zu %s %016llx\n", i, job.layer.name.empty() ? "-" : job.layer.name.c_str(),
                static_cast<unsigned long long>(job.checksum));
  }
  jobs.clear();
  for (FileHandle& file : files)
    if (file.close() != 0) throw Failure("closing " + options.file + " failed");
  if (!global.quiet)
    std::printf("read %lld bytes in %.3f s (%s)\n", static_cast<long long>(total), seconds,
                throughput(static_cast<double>(total), seconds).c_str());
  return 0;
}

}  // namespace

Command addReadCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<ReadOptions>();
  CLI::App* sub =
      app.add_subcommand("read", "Read every tile of every layer and print a checksum per layer");
  sub->add_option("FILE", options->file, "FIT file")->required();
  sub->add_flag("--read-ahead", options->readAhead,
                "Set VORKA_FIT_USE_THREADS and keep one tile row announced ahead of the reads");
  sub->add_flag(
      "--memmap", options->memmap,
      "Set the preference fit/use_memmap (no other program may shrink the file meanwhile)");
  sub->add_flag("--allow-missing", options->allowMissing,
                "Read a file that holds fewer tiles than its grid, the missing ones as zeros");
  sub->add_option("--threads", options->threads, "Read layers from N host threads at once")
      ->check(CLI::Range(1, 256))
      ->type_name("N");
  sub->footer(
      "Each checksum is XXH64 of the layer's image area (tiles cropped to the image), so it\n"
      "does not depend on interleave, tile size, --memmap or --read-ahead. A failed tile\n"
      "ends the read of every layer; -q also drops the closing throughput line.\n"
      "Examples:\n  fithost read samples/hsv_bil_u8.fit\n"
      "  fithost read big.fit --read-ahead --memmap --threads 3");
  return {sub, [&global, options] { return runRead(global, *options); }};
}

}  // namespace fithost
