// fithost read: every tile of every layer through fitLayerRasterRead, with a
// checksum per layer of the image area and the throughput.
// xxHash compiled in, header only: one shared object fewer to load at start.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sample_types.h"
#include "cli/commands.h"
#include "input/file_layout.h"
#include "input/session.h"
#include "input/tile_rows.h"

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
  std::string error;  // set when a tile read failed
};

struct XxhStateFree {
  void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
};

// A layer under way: its reader and the XXH64 of the image lines delivered so far.
struct LayerRead {
  LayerRead(const FitPlugin& plugin, LayerJob& j, int bytes, bool announce, HeldTiles held)
      : job(j),
        reader(plugin, j.layer.handle.get(), j.layer.geometry, bytes, announce, held),
        state(XXH64_createState()) {
    XXH64_reset(state.get(), 0);
  }
  LayerJob& job;
  TileRowReader reader;
  std::unique_ptr<XXH64_state_t, XxhStateFree> state;
};

// Says why read stopped in its job; a failed tile (not a stop) stops every layer.
bool failed(LayerRead& read, std::atomic<bool>& stop) {
  if (read.reader.failedColumn() >= 0) {
    stop = true;
    read.job.error = "reading tile (" + std::to_string(read.reader.failedRow()) + ", " +
                     std::to_string(read.reader.failedColumn()) + ") of " +
                     layerLabel(read.job.index, read.job.layer.name) + " failed";
  }
  return false;
}

// Reads tile row r of the layers of group, tile by tile with every layer's
// tile (r, c) in turn, so that the plug-in reads a BIP or BIL file's stored
// tile once for all its layers. Then hashes each layer's lines in image
// order, segment by segment: the streaming state makes that the hash of the
// assembled lines, so the checksum is independent of how the file stores or
// tiles them, and no row is copied. False when a tile failed (its job says
// why) or the read stopped.
bool readAndHashRow(std::vector<std::unique_ptr<LayerRead>>& group, int64_t r, int64_t across,
                    Progress& progress, std::atomic<bool>& stop) {
  for (int64_t c = 0; c < across; ++c)
    for (auto& read : group)
      if (!read->reader.readTilesThrough(r, c, &progress, &stop)) return failed(*read, stop);
  for (auto& read : group)
    read->reader.forEachSegment([&read](const uint8_t* data, size_t bytes) {
      XXH64_update(read->state.get(), data, bytes);
    });
  return true;
}

// Reads the layers of group a tile row at a time. With read-ahead each
// layer keeps its next row announced, so while one layer is read the files'
// workers decode the others' rows at once. The first failure sets stop, and
// every layer ends at its next tile, withdrawing what it had announced.
void readGroup(std::vector<std::unique_ptr<LayerRead>>& group, const LayerGeometry& g,
               Progress& progress, std::atomic<bool>& stop) {
  auto stopAll = [&group] {
    for (auto& other : group) other->reader.withdraw();
  };
  // Every layer's first tile before any row, so that all workers start at once.
  for (auto& read : group)
    if (!read->reader.start(&progress, &stop)) {
      failed(*read, stop);
      return stopAll();
    }
  for (int64_t r = 0; r < g.tilesDown(); ++r)
    if (!readAndHashRow(group, r, g.tilesAcross(), progress, stop)) return stopAll();
  for (auto& read : group) {
    read->job.checksum = XXH64_digest(read->state.get());
    read->job.delivered = read->reader.deliveredBytes();
  }
}

std::string throughput(double bytes, double seconds) {
  if (seconds <= 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB/s", bytes / seconds / (1024.0 * 1024.0));
  return text;
}

// A file's read-ahead worker decodes one tile at a time, so read-ahead opens
// the file once per layer, each with its worker, up to kMostReadAheadFiles:
// every worker is a thread and holds a tile row of decoded tiles. Without
// read-ahead the host must not read one file from two threads, so each
// thread gets a file of its own.
constexpr size_t kMostReadAheadFiles = 8;

size_t filesFor(const ReadOptions& options, size_t layers) {
  const size_t wanted = options.readAhead ? std::min(layers, kMostReadAheadFiles)
                                          : std::min<size_t>(options.threads, layers);
  return std::max<size_t>(wanted, 1);
}

// What read found of each layer, kept after its handle is closed.
struct LayerResult {
  std::string name;
  uint64_t checksum = 0;
};

// Reads the layers names[from, to), each opened on file i % files, by
// min(threads, layers) host threads; their checksums go to results and the
// bytes delivered to total. A Failure naming the first tile that failed.
void readLayerGroup(const Session& session, std::vector<FileHandle>& files,
                    const std::vector<std::string>& names, size_t from, size_t to,
                    const ReadOptions& options, const LayerGeometry& g, const FileLayout& layout,
                    Progress& progress, std::vector<LayerResult>& results, int64_t& total) {
  const FitPlugin& p = session.plugin();
  std::vector<std::unique_ptr<LayerJob>> jobs;
  std::vector<OpenLayer> probe;
  for (size_t i = from; i < to; ++i) {
    auto job = std::make_unique<LayerJob>();
    job->index = i;
    job->layer = openLayer(p, files[i % files.size()].get(), names[i]);
    probe.push_back({job->layer.name, job->layer.geometry, {}});
    jobs.push_back(std::move(job));
  }
  if (commonGeometry(session.pixelTypes(), probe, options.file) != g)
    throw Failure("layers of " + options.file + " differ in size or pixel type");
  const int bytes = bytesPerSample(session.pixelTypeName(g.pixelType));
  // Layer i is read by thread i % threads: without read-ahead that gives
  // each thread a file of its own. Layer i is stored channel i; its missing
  // tiles are not announced.
  const size_t threads = std::min<size_t>(std::max(1, options.threads), jobs.size());
  std::vector<std::vector<std::unique_ptr<LayerRead>>> groups(threads);
  for (size_t i = 0; i < jobs.size(); ++i)
    groups[(from + i) % threads].push_back(std::make_unique<LayerRead>(
        p, *jobs[i], bytes, options.readAhead, HeldTiles{&layout, static_cast<int32_t>(from + i)}));
  std::atomic<bool> stop{false};
  if (groups.size() == 1) {
    readGroup(groups[0], g, progress, stop);
  } else {
    std::vector<std::thread> pool;
    pool.reserve(groups.size());
    for (auto& group : groups) pool.emplace_back([&] { readGroup(group, g, progress, stop); });
    for (std::thread& thread : pool) thread.join();
  }
  groups.clear();
  for (const auto& job : jobs)
    if (!job->error.empty()) throw Failure(job->error);
  for (const auto& job : jobs) {
    results.push_back({job->layer.name, job->checksum});
    total += job->delivered;
  }
}

int runRead(const GlobalOptions& global, const ReadOptions& options) {
  const CheckedInput input = checkInput(options.file);
  Session session({global.pluginPath, options.readAhead, options.memmap});
  const FitPlugin& p = session.plugin();

  std::vector<std::string> names;
  std::vector<FileHandle> files;
  files.push_back(session.openImage(input, &names));
  std::vector<OpenLayer> first;
  first.push_back(openLayer(p, files.front().get(), names.front()));
  const LayerGeometry g = commonGeometry(session.pixelTypes(), first, options.file);
  first.clear();
  checkTilesPresent(options.file, options.allowMissing, global.quiet);
  const FileLayout layout = fileLayoutOf(options.file);
  // Layers are read a group at a time, so that the tile rows held stay
  // bounded whatever the layer count or tile size.
  const size_t group =
      std::max(layersPerGroup(g, bytesPerSample(session.pixelTypeName(g.pixelType))),
               std::min<size_t>(std::max(1, options.threads), names.size()));
  const size_t fileCount = filesFor(options, std::min(names.size(), group));
  for (size_t i = 1; i < fileCount; ++i) files.emplace_back(p, session.openExisting(input));

  Progress progress("reading", static_cast<int64_t>(names.size()) * g.tilesAcross() * g.tilesDown(),
                    global.quiet);
  const auto start = std::chrono::steady_clock::now();
  std::vector<LayerResult> results;
  int64_t total = 0;
  for (size_t from = 0; from < names.size(); from += group)
    readLayerGroup(session, files, names, from, std::min(names.size(), from + group), options, g,
                   layout, progress, results, total);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.finish();

  for (size_t i = 0; i < results.size(); ++i)
    std::printf("layer %zu %s %016llx\n", i,
                results[i].name.empty() ? "-" : results[i].name.c_str(),
                static_cast<unsigned long long>(results[i].checksum));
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
                "Set VORKA_FIT_USE_THREADS, open the file once per layer (up to 8, each with its\n"
                "worker) and keep one tile row of each layer announced ahead of the reads");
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
      "does not depend on interleave, tile size, --memmap, --read-ahead or --threads. Each\n"
      "thread reads its layers tile by tile, every layer's tile in turn. A failed tile ends\n"
      "the read of every layer; -q also drops the closing throughput line.\n"
      "Examples:\n  fithost read samples/hsv_bil_u8.fit\n"
      "  fithost read big.fit --read-ahead --memmap --threads 3");
  return {sub, [&global, options] { return runRead(global, *options); }};
}

}  // namespace fithost
