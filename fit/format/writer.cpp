#include "format/writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "format/colour_models.h"
#include "format/geometry.h"
#include "format/header.h"
#include "format/pixel_types.h"

namespace fit {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kCoordinateSpaces = 8;

// Channels of BSQ group G: g, or what is left for the last group.
int64_t groupChannels(const FitLayout& layout, int64_t group) {
  const int64_t g = layout.tileChannelCount;
  return std::min<int64_t>(g, layout.channelCount - group * g);
}

// Tiles of one group's run in a tile row: every slot up to the last used one.
int64_t runTiles(const FitLayout& layout, int64_t group) {
  return (int64_t{layout.tilesAcross} - 1) * layout.tileChannelCount + groupChannels(layout, group);
}

// The range of a request's integer, as a message naming it.
std::string outOfRange(const char* what, int64_t value, int64_t low, int64_t high) {
  return std::string(what) + " " + std::to_string(value) + " is outside " + std::to_string(low) +
         ".." + std::to_string(high);
}

// Checks the request's own values, before any geometry is derived.
std::string requestRefusal(const WriteRequest& r) {
  if (!pixelTypeAt(r.pixelTypeIndex))
    return "unknown pixel type " + std::to_string(r.pixelTypeIndex);
  if (r.interleave != kInterleaveBIP && r.interleave != kInterleaveBIL &&
      r.interleave != kInterleaveBSQ)
    return "unknown interleave code " + std::to_string(r.interleave);
  if (r.width < 1 || r.width > kInt32Max) return outOfRange("width", r.width, 1, kInt32Max);
  if (r.height < 1 || r.height > kInt32Max) return outOfRange("height", r.height, 1, kInt32Max);
  if (r.channelCount < 1 || r.channelCount > kChannelLimit)
    return outOfRange("channel count", r.channelCount, 1, kChannelLimit);
  if (r.tileWidth < 1 || r.tileWidth > kInt32Max)
    return outOfRange("tile width", r.tileWidth, 1, kInt32Max);
  if (r.tileHeight < 1 || r.tileHeight > kInt32Max)
    return outOfRange("tile height", r.tileHeight, 1, kInt32Max);
  if (r.tileChannelCount != kWriterDefault &&
      (r.tileChannelCount < 1 || r.tileChannelCount > r.channelCount))
    return outOfRange("tile channel count", r.tileChannelCount, 1, r.channelCount);
  if (r.coordinateSpace < 1 || r.coordinateSpace > kCoordinateSpaces)
    return outOfRange("coordinate space", r.coordinateSpace, 1, kCoordinateSpaces);
  return {};
}

// Checks that the file's colour model reads back the channels it is given.
std::string colourModelRefusal(int32_t code, int64_t channels) {
  const ColourModel* model = colourModelOf(code);
  if (!model) return "unknown colour model " + std::to_string(code);
  if (channels < model->minChannels || channels > model->maxChannels)
    return "colour model " + std::to_string(code) + " (" + model->title + ") does not hold " +
           std::to_string(channels) + " channels";
  return {};
}

}  // namespace

int32_t defaultColourModel(int64_t channels) {
  switch (channels) {
    case 1:
      return kModelLuminance;
    case 3:
      return kModelRgb;
    default:
      return kModelLuminances;
  }
}

int64_t defaultTileSize(int64_t extent, int32_t pixelTypeIndex, bool horizontal) {
  const int64_t size = std::clamp<int64_t>(extent, 1, kWrittenTileSize);
  const PixelType* type = pixelTypeAt(pixelTypeIndex);
  if (!horizontal || !type || type->bitsPerSample != 1) return size;
  return (size + 7) / 8 * 8;
}

std::string writeLayoutOf(const WriteRequest& asked, FitLayout* out) {
  WriteRequest request = asked;
  if (request.tileWidth == kWriterDefault)
    request.tileWidth = defaultTileSize(request.width, request.pixelTypeIndex, true);
  if (request.tileHeight == kWriterDefault)
    request.tileHeight = defaultTileSize(request.height, request.pixelTypeIndex, false);
  if (std::string why = requestRefusal(request); !why.empty()) return why;
  const int32_t model = request.colourModel == kWriterDefault
                            ? defaultColourModel(request.channelCount)
                            : request.colourModel;
  if (std::string why = colourModelRefusal(model, request.channelCount); !why.empty()) return why;

  FitLayout layout = layoutDefaults();
  layout.width = static_cast<int32_t>(request.width);
  layout.height = static_cast<int32_t>(request.height);
  layout.channelCount = static_cast<int32_t>(request.channelCount);
  layout.pixelTypeIndex = request.pixelTypeIndex;
  // One channel is BSQ whatever is asked: the reader takes it so.
  layout.interleave = request.channelCount == 1 ? kInterleaveBSQ : request.interleave;
  layout.tileWidth = static_cast<int32_t>(request.tileWidth);
  layout.tileHeight = static_cast<int32_t>(request.tileHeight);
  layout.tileChannelCount = layout.interleave != kInterleaveBSQ ? layout.channelCount
                            : request.tileChannelCount == kWriterDefault
                                ? 1
                                : static_cast<int32_t>(request.tileChannelCount);
  layout.colourModel = model;
  layout.coordinateSpace = request.coordinateSpace;
  layout.dataOffset = header::kSize;
  layout.minimum = 0;
  layout.maximum = 0;
  const PixelType& type = *pixelTypeAt(layout.pixelTypeIndex);
  layout.hostPixelType = type.hostType;
  layout.bytesPerSample = type.bytesPerSample;

  Geometry g{};
  if (const char* field = geometryCheck(geometryInputOf(layout), &g)) return geometryRefusal(field);
  geometryStore(layout, g);
  *out = layout;
  return {};
}

int64_t tileRowBytesOf(const FitLayout& layout) {
  int64_t tiles = layout.tilesAcross;
  if (layout.interleave == kInterleaveBSQ) {
    const int64_t g = layout.tileChannelCount;
    tiles = (layout.channelCount + g - 1) / g * g * layout.tilesAcross;
  }
  return tiles * layout.bytesPerTile;
}

std::string geometryRefusal(const char* field) {
  return std::string("the file's ") + field +
         " would be past what the FIT header holds (32-bit sizes and counts, tiles below 2 GiB)";
}

int64_t writtenSizeOf(const FitLayout& layout) {
  const int64_t last = layout.channelCount - 1;
  const int64_t tiles =
      tileNumber(layout, static_cast<int32_t>(last), layout.tilesDown - 1, layout.tilesAcross - 1) +
      1;
  return tileOffset(layout, tiles);
}

TileRowWriter::TileRowWriter(const FitLayout& layout, ByteSink sink)
    : layout_(layout), sink_(std::move(sink)) {
  if (layout.interleave == kInterleaveBSQ) {
    const int64_t g = layout.tileChannelCount;
    groups_ = (layout.channelCount + g - 1) / g;
  }
  rowBytes_ = tileRowBytesOf(layout);
  row_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(rowBytes_)]);
  // Zeros stay in the slots a last, smaller BSQ group leaves unused.
  if (row_) std::memset(row_.get(), 0, static_cast<size_t>(rowBytes_));
}

TileRowWriter::~TileRowWriter() = default;

bool TileRowWriter::ready() const { return row_ != nullptr; }

int64_t TileRowWriter::bufferBytes() const { return rowBytes_; }

bool TileRowWriter::putTile(int32_t r, int32_t c, const SampleGrid& tile) {
  if (!row_ || r != nextRow_ || c != nextColumn_ || r >= layout_.tilesDown) return false;
  // Only the image's own samples are stored and counted; the rest is padding.
  SampleGrid inside = tile;
  inside.width = std::min<int64_t>(tile.width, layout_.width - int64_t{c} * layout_.tileWidth);
  inside.height = std::min<int64_t>(tile.height, layout_.height - int64_t{r} * layout_.tileHeight);
  const int64_t bpt = layout_.bytesPerTile;
  auto slot = [&](int64_t index) {
    return std::span<uint8_t>(row_.get() + index * bpt, static_cast<size_t>(bpt));
  };
  if (layout_.interleave != kInterleaveBSQ) {
    storedTileEncode(layout_, inside, 0, slot(c), &range_);
  } else {
    const int64_t g = layout_.tileChannelCount;
    for (int32_t k = 0; k < layout_.channelCount; ++k) {
      const int64_t run = k / g * layout_.tilesAcross * g;
      storedTileEncode(layout_, inside, k, slot(run + c * g + k % g), &range_);
    }
  }
  if (++nextColumn_ < layout_.tilesAcross) return true;
  nextColumn_ = 0;
  ++nextRow_;
  return flushRow();
}

bool TileRowWriter::putTileRow(int32_t r, const SampleGrid& row) {
  for (int32_t c = 0; c < layout_.tilesAcross; ++c)
    if (!putTile(r, c, gridShifted(row, int64_t{c} * layout_.tileWidth, 0))) return false;
  return true;
}

bool TileRowWriter::runWrite(int64_t offset, std::span<const uint8_t> run, bool last) {
  // The bytes a sink is not given read as zeros: an all-zero run needs no write.
  const bool zeros = std::all_of(run.begin(), run.end(), [](uint8_t b) { return b == 0; });
  return (zeros && !last) || sink_(offset, run);
}

bool TileRowWriter::flushRow() {
  const int64_t r = nextRow_ - 1;
  const int64_t bpt = layout_.bytesPerTile;
  const int64_t across = layout_.tilesAcross;
  const bool lastRow = r == layout_.tilesDown - 1;
  if (layout_.interleave != kInterleaveBSQ)
    return runWrite(tileOffset(layout_, r * across),
                    std::span<const uint8_t>(row_.get(), static_cast<size_t>(across * bpt)),
                    lastRow);
  // Each group's tiles of the row lie together, position by position.
  const int64_t g = layout_.tileChannelCount;
  const int64_t grid = across * layout_.tilesDown;
  for (int64_t group = 0; group < groups_; ++group) {
    const int64_t first = group * g * grid + r * across * g;
    const uint8_t* run = row_.get() + group * across * g * bpt;
    if (!runWrite(
            tileOffset(layout_, first),
            std::span<const uint8_t>(run, static_cast<size_t>(runTiles(layout_, group) * bpt)),
            lastRow && group == groups_ - 1))
      return false;
  }
  return true;
}

bool TileRowWriter::finish() {
  if (!row_ || nextRow_ != layout_.tilesDown || nextColumn_ != 0) return false;
  layout_.minimum = range_.seen ? range_.minimum : 0;
  layout_.maximum = range_.seen ? range_.maximum : 0;
  const HeaderBytes bytes = headerEncode(layout_);
  return sink_(0, bytes);
}

}  // namespace fit
