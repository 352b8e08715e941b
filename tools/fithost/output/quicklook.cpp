#include "output/quicklook.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/failure.h"
#include "base/orientation.h"
#include "base/progress.h"
#include "base/sample_types.h"
#include "base/text.h"
#include "input/session.h"
#include "input/stats.h"
#include "input/tile_rows.h"
#include "output/interleave.h"
#include "output/libraries.h"
#include "output/png.h"
#include "output/scale.h"

namespace fithost {
namespace {

// How the quick-look is drawn.
struct QuickLookOptions {
  bool storedOrder = false;           // keep the stored rows instead of the map's orientation
  bool scale = false;                 // map samples onto 8 bits
  std::optional<ScaleLimits> limits;  // with scale: the same limits for every layer
  bool readAhead = false;
  bool quiet = false;
};

// The quick-look options from the command line; a UsageError for limits
// that are not LO,HI with LO below HI.
QuickLookOptions quickLookOptions(const ConvertSettings& settings) {
  QuickLookOptions out;
  out.storedOrder = settings.storedOrder;
  out.scale = settings.scale && settings.scale->count() > 0;
  out.readAhead = settings.readAhead;
  out.quiet = settings.quiet;
  // A bare --scale leaves the limits empty: they are computed.
  if (out.scale && !settings.scaleLimits.empty()) {
    out.limits = limitPair(settings.scaleLimits);
    if (!out.limits || !(out.limits->low < out.limits->high))
      throw UsageError("--scale takes two limits, LO,HI with LO below HI, not " +
                       settings.scaleLimits);
  }
  return out;
}

// How a stored sample becomes a PNG sample.
enum class Mode { kCopy8, kCopy16, kBit, kBitTo255, kScale };

struct Plan {
  PngShape shape;
  Mode mode = Mode::kCopy8;
  Orientation orientation;
  bool oriented = false;  // false when the stored rows are kept
};

bool lastIsAlpha(const std::vector<std::string>& names) {
  return names.size() >= 2 && fit::host::meaningOf(names.back()) == fit::host::LayerMeaning::kAlpha;
}

// The --layers value that draws a right picture of the source: its red,
// green and blue layers (and alpha) by name when it has them, else its first.
std::string pictureLayers(const ConvertSource& source) {
  using fit::host::LayerMeaning;
  std::vector<std::string> picked;
  for (LayerMeaning meaning :
       {LayerMeaning::kRed, LayerMeaning::kGreen, LayerMeaning::kBlue, LayerMeaning::kAlpha})
    for (const std::string& name : source.names)
      if (fit::host::meaningOf(name) == meaning) {
        picked.push_back(name);
        break;
      }
  if (picked.size() >= 3) return joinedBy(picked, ",");
  return std::to_string(source.positions.front());
}

PngShape pngShapeOf(const ConvertSource& source) {
  const std::vector<std::string>& names = source.names;
  const size_t n = names.size();
  const std::string hint =
      "; draw a picture with --layers " + pictureLayers(source) + " or write a .tif instead";
  if (n == 4 && !lastIsAlpha(names))
    throw Failure("PNG takes a fourth layer only when it is Alpha, not " + names[3] + hint);
  if (n == 2 && !lastIsAlpha(names))
    throw Failure("PNG takes two layers only as grey and Alpha" + hint);
  if (n < 1 || n > 4) throw Failure("PNG takes 1, 3 or 4 layers, not " + std::to_string(n) + hint);
  PngShape shape;
  shape.samples = static_cast<int>(n);
  shape.alpha = n == 2 || n == 4;
  return shape;
}

Mode modeOf(const std::string& type, size_t samples, bool scale) {
  if (scale) return Mode::kScale;
  if (type == "u8") return Mode::kCopy8;
  if (type == "u16") return Mode::kCopy16;
  if (type == "u1") return samples == 1 ? Mode::kBit : Mode::kBitTo255;
  throw Failure("PNG holds u8 and u16 samples as they are; give --scale to map " + type +
                " onto 8 bits (--scale LO,HI for limits of your own), or write a .tif");
}

Plan planOf(const ConvertSource& source, const QuickLookOptions& options) {
  const LayerGeometry& g = source.geometry;
  Plan plan;
  plan.shape = pngShapeOf(source);
  plan.mode = modeOf(source.pixelType, source.names.size(), options.scale);
  plan.shape.depth = plan.mode == Mode::kCopy16 ? 16 : plan.mode == Mode::kBit ? 1 : 8;
  plan.orientation = storedOrientation(g.width, g.height);
  if (!options.storedOrder && source.geoTransform) {
    const std::optional<fit::host::MapToPixel> m = fit::host::mapToPixelOf(*source.geoTransform);
    const std::optional<Orientation> o = m ? mapOrientation(*m, g.width, g.height) : std::nullopt;
    if (!o)
      throw Failure(
          "the placement on the map is no flip or quarter turn; give --stored-order "
          "to keep the stored rows");
    plan.orientation = *o;
    plan.oriented = true;
  }
  plan.shape.width = plan.orientation.width;
  plan.shape.height = plan.orientation.height;
  const int64_t outBytes = plan.shape.depth == 16 ? 2 : 1;
  if (plan.orientation.quarterTurn() &&
      plan.shape.width * plan.shape.height * plan.shape.samples * outBytes > kMaxBufferBytes)
    throw Failure("too large to turn a quarter in memory; give --stored-order or write a .tif");
  return plan;
}

// The limits of each layer: those given, else the header's minimum and
// maximum when not both 0, else those of the samples themselves.
std::vector<ScaleLimits> limitsOf(const Session& session, const ConvertSource& source,
                                  const QuickLookOptions& options) {
  std::vector<OpenLayer>& layers = *source.layers;
  if (options.limits) return std::vector<ScaleLimits>(layers.size(), *options.limits);
  const FitPlugin& p = session.plugin();
  std::vector<ScaleLimits> limits;
  for (OpenLayer& layer : layers) {
    double minimum = 0, maximum = 0;
    p.LayerScalarStatisticsRead(layer.handle.get(), &minimum, &maximum);
    if (minimum == 0 && maximum == 0) break;
    limits.push_back({minimum, maximum});
  }
  if (limits.size() == layers.size()) return limits;
  const SampleFormat* type = findSampleFormat(source.pixelType);
  if (!type) throw Failure("cannot scale pixel type " + source.pixelType);
  const LayerGeometry& g = source.geometry;
  Progress progress("scanning",
                    static_cast<int64_t>(layers.size()) * g.tilesAcross() * g.tilesDown(),
                    options.quiet);
  limits.clear();
  for (const SampleStatistics& s : statisticsOf(p, layers, g, *type, &progress))
    limits.push_back({s.minimum, s.maximum});
  progress.finish();
  return limits;
}

// Converts count samples of in (inBytes apart) into out, step samples apart.
template <typename Convert>
void placeLine(const uint8_t* in, int64_t count, int inBytes, uint8_t* out, ptrdiff_t step,
               Convert convert) {
  for (int64_t x = 0; x < count; ++x, in += inBytes, out += step) convert(in, out);
}

// Places one stored line of one layer into the picture buffer at out (where
// the stored line's first sample goes), step bytes between its samples.
void placeSamples(const Plan& plan, const SampleFormat& type, const ScaleLimits& limits,
                  const uint8_t* in, int64_t count, uint8_t* out, ptrdiff_t step) {
  switch (plan.mode) {
    case Mode::kCopy8:
      placeLine(in, count, 1, out, step, [](const uint8_t* i, uint8_t* o) { *o = *i; });
      break;
    case Mode::kCopy16:
      placeLine(in, count, 2, out, step,
                [](const uint8_t* i, uint8_t* o) { std::memcpy(o, i, 2); });
      break;
    case Mode::kBit:
      placeLine(in, count, 1, out, step, [](const uint8_t* i, uint8_t* o) { *o = *i ? 1 : 0; });
      break;
    case Mode::kBitTo255:
      placeLine(in, count, 1, out, step, [](const uint8_t* i, uint8_t* o) { *o = *i ? 255 : 0; });
      break;
    case Mode::kScale:
      placeLine(in, count, type.bytes, out, step, [&](const uint8_t* i, uint8_t* o) {
        *o = scaledSample(sampleValue(i, type), limits);
      });
      break;
  }
}

// Draws tile rows into the picture: one band at a time, or the whole
// picture for a quarter turn, whose every line takes a sample of each stored row.
class PictureWriter {
 public:
  PictureWriter(const Plan& plan, const SampleFormat& type, std::vector<ScaleLimits> limits,
                const LayerGeometry& g, ImageSink& sink)
      : plan_(plan), type_(type), limits_(std::move(limits)), g_(g), sink_(sink) {
    outBytes_ = plan.shape.depth == 16 ? 2 : 1;
    pixelBytes_ = plan.shape.samples * outBytes_;
    // A band is one tile row of the image: no taller than the image itself.
    const int64_t lines = plan.orientation.quarterTurn()
                              ? plan.shape.height
                              : std::min<int64_t>(g.tileHeight, g.height);
    buffer_.resize(static_cast<size_t>(lines * plan.shape.width * pixelBytes_));
  }

  // Places tile row r, read into planes (one per layer), and writes the band it makes.
  void place(int64_t r, int64_t rows, const std::vector<std::vector<uint8_t>>& planes) {
    const Orientation& o = plan_.orientation;
    const int64_t y0 = r * g_.tileHeight;
    const int64_t vBase = o.quarterTurn() ? 0 : std::min(vOf(0, y0), vOf(0, y0 + rows - 1));
    const ptrdiff_t step = (o.vCol * plan_.shape.width + o.uCol) * pixelBytes_;
    const bool copied = plan_.mode == Mode::kCopy8 || plan_.mode == Mode::kCopy16;
    if (copied && step == pixelBytes_) {
      // Samples kept as they are, lines left to right: every layer's line at once.
      std::vector<const uint8_t*> lines(planes.size());
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t y = y0 + i;
        const int64_t at = (vOf(0, y) - vBase) * plan_.shape.width + (o.uRow * y + o.u0);
        for (size_t k = 0; k < planes.size(); ++k)
          lines[k] = planes[k].data() + i * g_.width * type_.bytes;
        interleaveSamples(lines, g_.width, type_.bytes, buffer_.data() + at * pixelBytes_);
      }
    } else {
      placeEach(r, rows, vBase, step, planes);
    }
    if (!o.quarterTurn()) sink_.writeLines(buffer_.data(), rows);
  }
  // Writes what is left: the whole picture of a quarter turn.
  void finish() {
    if (plan_.orientation.quarterTurn()) sink_.writeLines(buffer_.data(), plan_.shape.height);
  }

 private:
  // Places the tile row sample by sample, step bytes apart.
  void placeEach(int64_t r, int64_t rows, int64_t vBase, ptrdiff_t step,
                 const std::vector<std::vector<uint8_t>>& planes) {
    const Orientation& o = plan_.orientation;
    const int64_t y0 = r * g_.tileHeight;
    for (size_t k = 0; k < planes.size(); ++k)
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t y = y0 + i;
        const int64_t at = (vOf(0, y) - vBase) * plan_.shape.width + (o.uRow * y + o.u0);
        placeSamples(plan_, type_, limits_[k], planes[k].data() + i * g_.width * type_.bytes,
                     g_.width, buffer_.data() + at * pixelBytes_ + k * outBytes_, step);
      }
  }

  int64_t vOf(int64_t x, int64_t y) const {
    return plan_.orientation.vCol * x + plan_.orientation.vRow * y + plan_.orientation.v0;
  }

  const Plan& plan_;
  const SampleFormat& type_;
  std::vector<ScaleLimits> limits_;
  LayerGeometry g_;
  ImageSink& sink_;
  int64_t outBytes_ = 1;
  int64_t pixelBytes_ = 1;
  std::vector<uint8_t> buffer_;
};

void writeQuickLook(const Session& session, const ConvertSource& source,
                    const QuickLookOptions& options, const Plan& plan, const std::string& path,
                    const std::string& name) {
  if (!options.storedOrder && !source.geoTransform && !options.quiet)
    std::fprintf(stderr, "fithost: no map-to-pixel transform; %s keeps the stored rows\n",
                 name.c_str());
  const SampleFormat* type = findSampleFormat(source.pixelType);
  if (!type) throw Failure("no PNG for pixel type " + source.pixelType);
  std::vector<ScaleLimits> limits(source.names.size());
  if (plan.mode == Mode::kScale) limits = limitsOf(session, source, options);
  std::unique_ptr<ImageSink> sink = openPng(path, name, plan.shape);
  const LayerGeometry& g = source.geometry;
  PictureWriter picture(plan, *type, limits, g, *sink);
  // Reading bottom up, the reader's row-ahead announcements would miss.
  const bool reversed = plan.orientation.rowsReversed();
  std::vector<std::unique_ptr<TileRowReader>> readers;
  for (OpenLayer& layer : *source.layers)
    readers.push_back(std::make_unique<TileRowReader>(session.plugin(), layer.handle.get(), g,
                                                      type->bytes, options.readAhead && !reversed));
  Progress progress("converting",
                    static_cast<int64_t>(readers.size()) * g.tilesAcross() * g.tilesDown(),
                    options.quiet);
  std::vector<std::vector<uint8_t>> planes(readers.size());
  for (int64_t i = 0; i < g.tilesDown(); ++i) {
    const int64_t r = reversed ? g.tilesDown() - 1 - i : i;
    for (size_t k = 0; k < readers.size(); ++k)
      if (!readers[k]->readRow(r, planes[k], &progress)) {
        // Every layer stops here: nothing announced is left for the worker.
        for (auto& reader : readers) reader->withdraw();
        throw Failure("reading tile (" + std::to_string(r) + ", " +
                      std::to_string(readers[k]->failedColumn()) + ") of " +
                      layerLabel(source.positions[k], source.names[k]) + " failed");
      }
    picture.place(r, readers.front()->rowsIn(r), planes);
  }
  picture.finish();
  sink->finish();
  progress.finish();
}

}  // namespace

void addPngOptions(CLI::App& convert, ConvertSettings& settings) {
  // A flag, so that it never takes the files after it. The command line hands
  // its limits to the hidden --scale-limits (cli/arguments.h).
  const std::string scaleHelp =
      "PNG: map samples onto 0..255, from LO to HI when given as --scale LO,HI or --scale LO HI, "
      "else from each layer's minimum to its maximum; for any pixel type";
  settings.scale = convert.add_flag("--scale", scaleHelp);
  convert.add_option("--scale-limits", settings.scaleLimits)->group("");
  convert.add_flag("--stored-order", settings.storedOrder,
                   "PNG: keep the rows as stored instead of drawing x to the right, y up");
}

void checkPngLayers(const ConvertSource& source) { pngShapeOf(source); }

void writePngOutput(const ConvertSource& source, const ConvertSettings& settings,
                    const OpenOutput& open, const std::string& name) {
  loadOutputLibrary(OutputLibrary::kZlib);
  const QuickLookOptions look = quickLookOptions(settings);
  const Plan plan = planOf(source, look);
  writeQuickLook(*source.session, source, look, plan, open(), name);
}

}  // namespace fithost
