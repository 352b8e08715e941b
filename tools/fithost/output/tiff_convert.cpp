#include "output/tiff_convert.h"

#include <algorithm>
#include <memory>

#include "base/failure.h"
#include "base/progress.h"
#include "input/tile_reader.h"
#include "input/tile_rows.h"
#include "output/geotiff.h"
#include "output/interleave.h"
#include "output/libraries.h"

namespace fithost {
namespace {

Failure readFailure(const ConvertSource& s, int64_t r, int64_t c, size_t k) {
  return Failure("reading tile (" + std::to_string(r) + ", " + std::to_string(c) + ") of " +
                 layerLabel(s.positions[k], s.names[k]) + " failed");
}

int64_t tileCount(const ConvertSource& s) {
  const LayerGeometry& g = s.geometry;
  return static_cast<int64_t>(s.layers->size()) * g.tilesAcross() * g.tilesDown();
}

// The file's tiles are the TIFF's: each layer's tile is read into a plane of
// its own (a single layer straight into the TIFF tile) and interleaved once.
void writeByTiles(const ConvertSource& s, TiffImageSink& sink, bool readAhead, Progress& progress) {
  const LayerGeometry& g = s.geometry;
  const size_t layers = s.layers->size();
  const auto samples = static_cast<size_t>(int64_t{g.tileWidth} * g.tileHeight);
  std::vector<std::unique_ptr<TileReader>> readers;
  for (OpenLayer& layer : *s.layers)
    readers.push_back(
        std::make_unique<TileReader>(s.session->plugin(), layer.handle.get(), g, readAhead));
  // Not value-initialised: every byte is written by a read or the interleave.
  const auto tile = std::make_unique_for_overwrite<uint8_t[]>(samples * layers * s.bytesPerSample);
  std::vector<std::unique_ptr<uint8_t[]>> planes;
  std::vector<const uint8_t*> planeStarts;
  for (size_t k = 0; layers > 1 && k < layers; ++k) {
    planes.push_back(std::make_unique_for_overwrite<uint8_t[]>(samples * s.bytesPerSample));
    planeStarts.push_back(planes.back().get());
  }
  for (int64_t r = 0; r < g.tilesDown(); ++r)
    for (int64_t c = 0; c < g.tilesAcross(); ++c) {
      for (size_t k = 0; k < layers; ++k)
        if (!readers[k]->read(r, c, layers == 1 ? tile.get() : planes[k].get(), &progress)) {
          // Every layer stops here: nothing announced is left for the worker.
          for (auto& reader : readers) reader->withdraw();
          throw readFailure(s, r, c, k);
        }
      if (layers > 1)
        interleaveSamples(planeStarts, static_cast<int64_t>(samples), s.bytesPerSample, tile.get());
      sink.writeTile(c * g.tileWidth, r * g.tileHeight, tile.get());
    }
}

// Any other tile size: tile rows are cropped into lines, interleaved, and the
// sink cuts its own tiles from them.
void writeByRows(const ConvertSource& s, TiffImageSink& sink, bool readAhead, Progress& progress) {
  const LayerGeometry& g = s.geometry;
  std::vector<std::unique_ptr<TileRowReader>> readers;
  for (OpenLayer& layer : *s.layers)
    readers.push_back(std::make_unique<TileRowReader>(s.session->plugin(), layer.handle.get(), g,
                                                      s.bytesPerSample, readAhead));
  std::vector<std::vector<uint8_t>> planes(readers.size());
  std::vector<const uint8_t*> planeStarts(readers.size());
  std::vector<uint8_t> lines;
  for (int64_t r = 0; r < g.tilesDown(); ++r) {
    for (size_t k = 0; k < readers.size(); ++k) {
      if (!readers[k]->readRow(r, planes[k], &progress)) {
        for (auto& reader : readers) reader->withdraw();
        throw readFailure(s, r, readers[k]->failedColumn(), k);
      }
      planeStarts[k] = planes[k].data();
    }
    const int64_t rows = readers.front()->rowsIn(r);
    lines.resize(static_cast<size_t>(rows * g.width * s.bytesPerSample) * readers.size());
    interleaveSamples(planeStarts, rows * g.width, s.bytesPerSample, lines.data());
    sink.writeLines(lines.data(), rows);
  }
}

// Bytes of buffers the planes' writers hold for a group of layers at once:
// the group's tile rows, as a read holds them.
constexpr int64_t kGroupBytes = int64_t{96} << 20;
// Layers a group opens readers for, however small their tiles.
constexpr size_t kMaxGroup = 256;

// One tile row of one layer, the buffer a layer's reader holds.
int64_t tileRowBytes(const ConvertSource& s) {
  const LayerGeometry& g = s.geometry;
  return g.tilesAcross() * g.tileWidth * int64_t{g.tileHeight} * s.bytesPerSample;
}

// Layers from `from` that a planes' writer takes together, each reader
// holding `each` bytes: at least one.
size_t groupEnd(const ConvertSource& s, size_t from, int64_t each) {
  const auto fits =
      static_cast<size_t>(std::max<int64_t>(1, kGroupBytes / std::max<int64_t>(each, 1)));
  return std::min(s.layers->size(), from + std::min(fits, kMaxGroup));
}

// A TIFF in planes whose tiles are the file's: tile (r, c) of each layer of a
// group in turn (the plug-in reads a BIP or BIL stored tile once for the
// group), each written into its plane as it is read.
void writePlanesByTiles(const ConvertSource& s, TiffImageSink& sink, bool readAhead,
                        Progress& progress) {
  const LayerGeometry& g = s.geometry;
  const auto tile = std::make_unique_for_overwrite<uint8_t[]>(
      static_cast<size_t>(int64_t{g.tileWidth} * g.tileHeight * s.bytesPerSample));
  for (size_t from = 0; from < s.layers->size();) {
    const size_t to = groupEnd(s, from, int64_t{g.tileWidth} * g.tileHeight * s.bytesPerSample);
    std::vector<std::unique_ptr<TileReader>> readers;
    for (size_t k = from; k < to; ++k)
      readers.push_back(std::make_unique<TileReader>(s.session->plugin(),
                                                     (*s.layers)[k].handle.get(), g, readAhead));
    for (int64_t r = 0; r < g.tilesDown(); ++r)
      for (int64_t c = 0; c < g.tilesAcross(); ++c)
        for (size_t k = from; k < to; ++k) {
          if (!readers[k - from]->read(r, c, tile.get(), &progress)) {
            for (auto& reader : readers) reader->withdraw();
            throw readFailure(s, r, c, k);
          }
          sink.writePlaneTile(static_cast<int64_t>(k), c * g.tileWidth, r * g.tileHeight,
                              tile.get());
        }
    from = to;
  }
}

// A TIFF in planes of any other tile size: tile rows of each layer of a
// group in turn, cropped into lines that the sink cuts its plane's tiles from.
void writePlanesByRows(const ConvertSource& s, TiffImageSink& sink, bool readAhead,
                       Progress& progress) {
  const LayerGeometry& g = s.geometry;
  std::vector<uint8_t> lines;
  // Each layer holds its reader's tile row and the sink's band of its plane.
  for (size_t from = 0; from < s.layers->size();) {
    const size_t to = groupEnd(s, from, 2 * tileRowBytes(s));
    std::vector<std::unique_ptr<TileRowReader>> readers;
    for (size_t k = from; k < to; ++k)
      readers.push_back(std::make_unique<TileRowReader>(
          s.session->plugin(), (*s.layers)[k].handle.get(), g, s.bytesPerSample, readAhead));
    for (int64_t r = 0; r < g.tilesDown(); ++r)
      for (size_t k = from; k < to; ++k) {
        TileRowReader& reader = *readers[k - from];
        if (!reader.readRow(r, lines, &progress)) {
          for (auto& each : readers) each->withdraw();
          throw readFailure(s, r, reader.failedColumn(), k);
        }
        sink.writePlaneLines(static_cast<int64_t>(k), lines.data(), reader.rowsIn(r));
      }
    from = to;
  }
}

// Reads every tile of the source and writes it into sink, then finishes the sink.
void writeTiffPixels(const ConvertSource& source, TiffImageSink& sink, bool planes, bool readAhead,
                     bool quiet) {
  Progress progress("converting", tileCount(source), quiet);
  const LayerGeometry& g = source.geometry;
  const bool sameTiles = sink.tileWidth() == g.tileWidth && sink.tileHeight() == g.tileHeight;
  if (planes && sameTiles)
    writePlanesByTiles(source, sink, readAhead, progress);
  else if (planes)
    writePlanesByRows(source, sink, readAhead, progress);
  else if (sameTiles)
    writeByTiles(source, sink, readAhead, progress);
  else
    writeByRows(source, sink, readAhead, progress);
  sink.finish();
  progress.finish();
}

TiffShape tiffShapeOf(const ConvertSource& source, const ConvertSettings& settings) {
  const LayerGeometry& g = source.geometry;
  TiffShape shape;
  shape.width = g.width;
  shape.height = g.height;
  shape.pixelType = source.pixelType;
  shape.names = source.names;
  shape.tileWidth = g.tileWidth;
  shape.tileHeight = g.tileHeight;
  shape.compression = settings.compression;
  // Layers whose tile rows together pass what a read holds at once go into
  // planes of their own, written a group of layers at a time, so that memory
  // stays bounded whatever the layer count and tile size.
  shape.planes = static_cast<int64_t>(source.layers->size()) * tileRowBytes(source) > kGroupBytes;
  shape.geoTransform = source.geoTransform;
  shape.crs = settings.crs;
  return shape;
}

}  // namespace

void addTiffOptions(CLI::App& convert, ConvertSettings& settings) {
  convert
      .add_option("--compress", settings.compress,
                  "TIFF codec: none, deflate, zstd or lzw (any case)")
      ->type_name("CODEC")
      ->capture_default_str();
  convert.add_option("--srs", settings.srs, "TIFF: the map's coordinate system, EPSG:n or WKT")
      ->type_name("SRS");
}

void checkTiffSettings(ConvertSettings& settings) {
  settings.compression = tiffCompressionNamed(settings.compress);
  if (!settings.srs.empty()) settings.crs = crsNamed(settings.srs);
}

void checkTiffLayers(const ConvertSource& source) { checkTiffSampleCount(source.names.size()); }

void writeTiffOutput(const ConvertSource& source, const ConvertSettings& settings,
                     const OpenOutput& open, const std::string& name) {
  loadOutputLibrary(OutputLibrary::kTiff);
  // Only GeoKeys need libgeotiff, whose PROJ and its libraries take most of a start-up.
  if (settings.crs) loadOutputLibrary(OutputLibrary::kGeoTiff);
  const TiffShape shape = tiffShapeOf(source, settings);
  std::unique_ptr<TiffImageSink> sink = openTiff(open(), name, shape);
  writeTiffPixels(source, *sink, shape.planes, settings.readAhead, settings.quiet);
}

}  // namespace fithost
