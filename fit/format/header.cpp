#include "format/header.h"

#include <cstdint>
#include <cstring>

#include "format/geometry.h"
#include "format/pixel_types.h"
#include "kixlib.h"
#include "support/report.h"

namespace fit {
namespace {

// A big-endian field of the header in native order.
template <class T>
T fieldAt(const HeaderBytes& bytes, int offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  kixm_ByteSwap(&value, 1, sizeof value);
  return value;
}

int32_t wordAt(const HeaderBytes& bytes, int offset) { return fieldAt<int32_t>(bytes, offset); }

// Stores a native value as the big-endian field at offset.
template <class T>
void fieldPut(HeaderBytes& bytes, int offset, T value) {
  kixm_ByteSwap(&value, 1, sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// BSQ for one channel whatever the word says; otherwise the word when it is
// a known code, else BSQ.
int32_t interleaveOf(int32_t channels, int32_t word) {
  if (channels == 1) return kInterleaveBSQ;
  if (word == kInterleaveBIP || word == kInterleaveBIL || word == kInterleaveBSQ) return word;
  return kInterleaveBSQ;
}

// The pixel-type word with the one bit of index set.
int32_t pixelTypeWordOf(int32_t index) {
  return index >= 0 && index < 32 ? static_cast<int32_t>(uint32_t{1} << index) : 0;
}

}  // namespace

bool headerMagicMatches(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == header::kMagicText[0] &&
         bytes[1] == header::kMagicText[1];
}

bool headerBeginsAsFit(std::span<const uint8_t> bytes) {
  const auto digit = [](uint8_t b) { return b >= '0' && b <= '9'; };
  return headerMagicMatches(bytes) && bytes.size() >= 4 && digit(bytes[2]) && digit(bytes[3]);
}

void headerDecode(const HeaderBytes& bytes, FitLayout* layout, KErrReport** caller) {
  ReportSlot slot(caller);
  if (bytes[header::kVersion] != header::kVersionText[0] ||
      bytes[header::kVersion + 1] != header::kVersionText[1]) {
    FIT_REPORT(slot.get(), header::kRoutine, "Unknown version");
    return;
  }
  if (fieldAt<uint32_t>(bytes, header::kDepth) > 1) {
    FIT_REPORT(slot.get(), header::kRoutine, "zSize must be 1");
    return;
  }

  // Everything is decided on a copy, so a refused header changes nothing.
  FitLayout next = *layout;
  next.width = wordAt(bytes, header::kWidth);
  next.height = wordAt(bytes, header::kHeight);
  next.channelCount = wordAt(bytes, header::kChannels);
  next.pixelTypeIndex = pixelTypeIndexOfWord(wordAt(bytes, header::kPixelType));
  next.colourModel = wordAt(bytes, header::kColourModel);
  next.tileWidth = wordAt(bytes, header::kTileWidth);
  next.tileHeight = wordAt(bytes, header::kTileHeight);
  next.tileChannelCount = wordAt(bytes, header::kTileChannels);
  next.interleave = interleaveOf(next.channelCount, wordAt(bytes, header::kInterleave));
  next.minimum = fieldAt<double>(bytes, header::kMinimum);
  next.maximum = fieldAt<double>(bytes, header::kMaximum);
  next.dataOffset = wordAt(bytes, header::kDataOffset);
  next.coordinateSpace = wordAt(bytes, header::kCoordinateSpace);

  Geometry g{};
  if (const char* field = geometryCheck(geometryInputOf(next), &g)) {
    FIT_REPORT(slot.get(), header::kRoutine, "Invalid %s in file header", field);
    return;
  }
  const PixelType& type = *pixelTypeAt(next.pixelTypeIndex);
  next.hostPixelType = type.hostType;
  next.bytesPerSample = type.bytesPerSample;
  geometryStore(next, g);
  *layout = next;
}

HeaderBytes headerEncode(const FitLayout& layout) {
  HeaderBytes bytes{};
  std::memcpy(bytes.data() + header::kMagic, header::kMagicText, 2);
  std::memcpy(bytes.data() + header::kVersion, header::kVersionText, 2);
  fieldPut<int32_t>(bytes, header::kWidth, layout.width);
  fieldPut<int32_t>(bytes, header::kHeight, layout.height);
  fieldPut<int32_t>(bytes, header::kDepth, 1);
  fieldPut<int32_t>(bytes, header::kChannels, layout.channelCount);
  fieldPut<int32_t>(bytes, header::kPixelType, pixelTypeWordOf(layout.pixelTypeIndex));
  fieldPut<int32_t>(bytes, header::kInterleave,
                    layout.channelCount == 1 ? kInterleaveBIP : layout.interleave);
  fieldPut<int32_t>(bytes, header::kCoordinateSpace, layout.coordinateSpace);
  fieldPut<int32_t>(bytes, header::kColourModel, layout.colourModel);
  fieldPut<int32_t>(bytes, header::kTileWidth, layout.tileWidth);
  fieldPut<int32_t>(bytes, header::kTileHeight, layout.tileHeight);
  fieldPut<int32_t>(bytes, header::kTileDepth, 1);
  fieldPut<int32_t>(
      bytes, header::kTileChannels,
      layout.interleave == kInterleaveBSQ ? layout.tileChannelCount : layout.channelCount);
  fieldPut<double>(bytes, header::kMinimum, layout.minimum);
  fieldPut<double>(bytes, header::kMaximum, layout.maximum);
  fieldPut<int32_t>(bytes, header::kDataOffset, layout.dataOffset);
  return bytes;
}

std::array<uint8_t, 16> headerRangeEncode(double minimum, double maximum) {
  FitLayout layout{};
  layout.minimum = minimum;
  layout.maximum = maximum;
  const HeaderBytes bytes = headerEncode(layout);
  std::array<uint8_t, 16> range{};
  std::memcpy(range.data(), bytes.data() + header::kMinimum, range.size());
  return range;
}

}  // namespace fit
