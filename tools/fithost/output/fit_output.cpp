#include "output/fit_output.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/failure.h"
#include "base/files.h"
#include "base/progress.h"
#include "base/text.h"
#include "common/descriptor.h"
#include "format/colour_models.h"
#include "format/writer.h"
#include "input/tile_reader.h"
#include "input/tile_rows.h"

namespace fithost {
namespace {

// The model of what the plug-in delivers for a model it converts on reading:
// inverted luminance reads as luminance, HSV and CMY as RGB, CMYK as
// channels without a colour of their own.
int32_t deliveredModel(int32_t model) {
  switch (fit::colourModelOf(model) ? fit::colourModelOf(model)->path : fit::DecodePath::direct) {
    case fit::DecodePath::direct:
      return model;
    case fit::DecodePath::inverted:
      return fit::kModelLuminance;
    case fit::DecodePath::invertedBuffer:
    case fit::DecodePath::hsv:
      return fit::kModelRgb;
    case fit::DecodePath::cmyk:
      return fit::kModelLuminances;
  }
  return model;
}

bool keepsEveryChannelInOrder(const ConvertSource& source, const fit::FitLayout& original) {
  if (static_cast<int64_t>(source.positions.size()) != original.channelCount) return false;
  for (size_t k = 0; k < source.positions.size(); ++k)
    if (source.positions[k] != k) return false;
  return true;
}

Failure readFailure(const ConvertSource& s, int64_t r, int64_t c, size_t k) {
  return Failure("reading tile (" + std::to_string(r) + ", " + std::to_string(c) + ") of " +
                 layerLabel(s.positions[k], s.names[k]) + " failed");
}

// The output file, written by positioned writes; the first error is kept.
class OutputBytes {
 public:
  OutputBytes(const std::string& path, const std::string& name)
      : file_(path, O_WRONLY), name_(name) {
    if (file_.get() < 0) throw Failure("cannot write " + name + ": " + reasonOf(errno));
  }

  bool write(int64_t offset, std::span<const uint8_t> bytes) {
    error_ = fit::host::writeAllAt(file_.get(), offset, bytes);
    return error_ == 0;
  }
  // A Failure with the reason of the write that failed.
  [[noreturn]] void fail() const {
    throw Failure("writing " + name_ + " failed: " + reasonOf(error_ ? error_ : EIO));
  }
  void close() {
    error_ = file_.close();
    if (error_) fail();
  }

 private:
  fit::host::Descriptor file_;
  std::string name_;
  int error_ = 0;
};

// The source's tiles are the copy's: each tile of every layer is read into a
// block of its own and encoded from there.
void copyByTiles(const ConvertSource& s, fit::TileRowWriter& writer, OutputBytes& out,
                 bool readAhead, Progress& progress) {
  const LayerGeometry& g = s.geometry;
  const int64_t b = s.bytesPerSample;
  const int64_t blockBytes = int64_t{g.tileWidth} * g.tileHeight * b;
  std::vector<std::unique_ptr<TileReader>> readers;
  for (OpenLayer& layer : *s.layers)
    readers.push_back(
        std::make_unique<TileReader>(s.session->plugin(), layer.handle.get(), g, readAhead));
  const auto blocks =
      std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(blockBytes) * readers.size());
  const fit::SampleGrid tile{blocks.get(), b,           g.tileWidth * b,
                             blockBytes,   g.tileWidth, g.tileHeight};
  for (int32_t r = 0; r < g.tilesDown(); ++r)
    for (int32_t c = 0; c < g.tilesAcross(); ++c) {
      for (size_t k = 0; k < readers.size(); ++k)
        if (!readers[k]->read(r, c, blocks.get() + k * blockBytes, &progress)) {
          for (auto& reader : readers) reader->withdraw();
          throw readFailure(s, r, c, k);
        }
      if (!writer.putTile(r, c, tile)) out.fail();
    }
}

// Any other tiling: the source's tile rows are cropped into lines, one band
// after another, and each full tile row of the copy is written from them.
void copyByRows(const ConvertSource& s, fit::TileRowWriter& writer, OutputBytes& out,
                bool readAhead, Progress& progress) {
  const LayerGeometry& g = s.geometry;
  const fit::FitLayout& layout = writer.layout();
  const int64_t b = s.bytesPerSample, lineBytes = int64_t{g.width} * b;
  std::vector<std::unique_ptr<TileRowReader>> readers;
  for (OpenLayer& layer : *s.layers)
    readers.push_back(std::make_unique<TileRowReader>(s.session->plugin(), layer.handle.get(), g,
                                                      s.bytesPerSample, readAhead));
  // Room for one tile row of the copy and what one source row leaves over.
  const int64_t capacity = int64_t{layout.tileHeight} + g.tileHeight;
  const int64_t bandBytes = capacity * lineBytes;
  const auto lines =
      std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bandBytes) * readers.size());
  int64_t held = 0;  // lines held of every band
  int32_t next = 0;  // the copy's next tile row
  auto writeRows = [&](bool last) {
    while (held >= layout.tileHeight || (last && held > 0)) {
      const fit::SampleGrid grid{lines.get(), b,       lineBytes,
                                 bandBytes,   g.width, std::min<int64_t>(held, layout.tileHeight)};
      if (!writer.putTileRow(next++, grid)) out.fail();
      const int64_t used = std::min<int64_t>(held, layout.tileHeight);
      for (size_t k = 0; k < readers.size(); ++k) {
        uint8_t* band = lines.get() + k * bandBytes;
        std::memmove(band, band + used * lineBytes, static_cast<size_t>((held - used) * lineBytes));
      }
      held -= used;
    }
  };
  for (int64_t r = 0; r < g.tilesDown(); ++r) {
    for (size_t k = 0; k < readers.size(); ++k) {
      if (!readers[k]->readTiles(r, &progress)) {
        for (auto& reader : readers) reader->withdraw();
        throw readFailure(s, r, readers[k]->failedColumn(), k);
      }
      uint8_t* to = lines.get() + k * bandBytes + held * lineBytes;
      readers[k]->forEachSegment([&to](const uint8_t* data, size_t bytes) {
        std::memcpy(to, data, bytes);
        to += bytes;
      });
    }
    held += readers.front()->rowsIn(r);
    writeRows(r + 1 == g.tilesDown());
  }
}

}  // namespace

void addFitOptions(CLI::App& convert, ConvertSettings& settings) {
  convert
      .add_option("--interleave", settings.interleave,
                  "FIT: BIP, BIL or BSQ (default: the source's)")
      ->type_name("BIP|BIL|BSQ");
  convert.add_option("--tile", settings.tile, "FIT: tile size (default: the source's)")
      ->type_name("WxH");
  convert
      .add_option("--tile-channels", settings.tileChannels,
                  "FIT, BSQ: layers stored together at each tile position (default 1)")
      ->check(CLI::Range(int64_t{1}, int64_t{INT32_MAX}))
      ->type_name("G");
}

void checkFitSettings(ConvertSettings& settings) {
  struct Name {
    const char* word;
    int32_t code;
  };
  if (!settings.interleave.empty()) {
    for (const Name n : {Name{"BIP", fit::kInterleaveBIP}, Name{"BIL", fit::kInterleaveBIL},
                         Name{"BSQ", fit::kInterleaveBSQ}})
      if (strcasecmp(settings.interleave.c_str(), n.word) == 0) settings.interleaveCode = n.code;
    if (settings.interleaveCode == 0)
      throw UsageError("--interleave takes BIP, BIL or BSQ, not " + settings.interleave);
  }
  if (!settings.tile.empty() &&
      !parseSize(settings.tile, &settings.tileWidth, &settings.tileHeight))
    throw UsageError("--tile wants WxH with positive numbers, not \"" + settings.tile + "\"");
  if (settings.tileChannels != -1 && settings.interleaveCode != fit::kInterleaveBSQ)
    throw UsageError("--tile-channels is for --interleave BSQ");
}

fit::FitLayout fitOutputLayout(const ConvertSource& source, const ConvertSettings& asked) {
  const LayerGeometry& g = source.geometry;
  const fit::FitLayout& original = source.fileLayout;
  fit::WriteRequest request;
  request.width = g.width;
  request.height = g.height;
  request.channelCount = static_cast<int64_t>(source.layers->size());
  request.pixelTypeIndex = g.pixelType;
  request.interleave = asked.interleaveCode ? asked.interleaveCode : original.interleave;
  request.tileWidth = asked.tileWidth ? asked.tileWidth : g.tileWidth;
  request.tileHeight = asked.tileHeight ? asked.tileHeight : g.tileHeight;
  request.tileChannelCount = asked.tileChannels;
  if (keepsEveryChannelInOrder(source, original))
    request.colourModel = deliveredModel(original.colourModel);
  // A coordinate space the format does not define places nothing; the copy
  // gets the first one rather than being refused.
  const bool placed = original.coordinateSpace >= 1 && original.coordinateSpace <= 8;
  request.coordinateSpace = placed ? original.coordinateSpace : 1;
  if (!placed && !asked.quiet)
    std::fprintf(stderr,
                 "fithost: warning: coordinate space %d is none of 1 to 8; the copy has 1\n",
                 original.coordinateSpace);
  fit::FitLayout layout{};
  const std::string why = fit::writeLayoutOf(request, &layout);
  if (!why.empty()) throw Failure("cannot write the copy as FIT: " + why);
  // The copy holds one of its tile rows, and lines of a source tile row besides.
  const int64_t held = int64_t{layout.tilesAcross} * layout.tileWidth *
                       (int64_t{layout.tileHeight} + g.tileHeight) * request.channelCount *
                       source.bytesPerSample;
  if (held > kMaxBufferBytes)
    throw Failure("a tile row of the copy is too large to hold; choose a smaller --tile");
  return layout;
}

void writeFitOutput(const ConvertSource& source, const ConvertSettings& settings,
                    const OpenOutput& open, const std::string& name) {
  const LayerGeometry& g = source.geometry;
  const fit::FitLayout layout = fitOutputLayout(source, settings);
  const bool readAhead = settings.readAhead;
  OutputBytes out(open(), name);
  fit::TileRowWriter writer(layout, [&out](int64_t offset, std::span<const uint8_t> bytes) {
    return out.write(offset, bytes);
  });
  if (!writer.ready()) throw Failure("no memory for a tile row of " + name);
  Progress progress("converting",
                    static_cast<int64_t>(source.layers->size()) * g.tilesAcross() * g.tilesDown(),
                    settings.quiet);
  if (layout.tileWidth == g.tileWidth && layout.tileHeight == g.tileHeight)
    copyByTiles(source, writer, out, readAhead, progress);
  else
    copyByRows(source, writer, out, readAhead, progress);
  if (!writer.finish()) out.fail();
  out.close();
  progress.finish();
}

}  // namespace fithost
