#include "format/header.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "format/geometry.h"
#include "format/pixel_types.h"
#include "host/kixlib.h"
#include "host/report.h"

namespace fit {
namespace {

constexpr const char* kRoutine = "readParameters";

using HeaderBytes = std::array<uint8_t, header::kReadSize>;

// A big-endian field of the header in native order.
template <class T>
T fieldAt(const HeaderBytes& bytes, int offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  kixm_ByteSwap(&value, 1, sizeof value);
  return value;
}

int32_t wordAt(const HeaderBytes& bytes, int offset) { return fieldAt<int32_t>(bytes, offset); }

// BSQ for one channel whatever the word says; otherwise the word when it is
// a known code, else BSQ.
int32_t interleaveOf(int32_t channels, int32_t word) {
  if (channels == 1) return kInterleaveBSQ;
  if (word == kInterleaveBIP || word == kInterleaveBIL || word == kInterleaveBSQ) return word;
  return kInterleaveBSQ;
}

}  // namespace

void readParameters(FitFile* file, KErrReport** caller) {
  ReportSlot slot(caller);
  HeaderBytes bytes{};
  kfio_Seek(file->handle, 0, 0, slot.get());
  int32_t got =
      slot.failed() ? 0 : kfio_ReadSeq(file->handle, bytes.data(), header::kReadSize, slot.get());
  // A short read without a host report would leave part of the header unread.
  if (slot.failed() || got != header::kReadSize) {
    FIT_REPORT(slot.get(), kRoutine, "Error reading file header");
    return;
  }
  if (bytes[header::kVersion] != '0' || bytes[header::kVersion + 1] != '2') {
    FIT_REPORT(slot.get(), kRoutine, "Unknown version");
    return;
  }
  if (fieldAt<uint32_t>(bytes, header::kDepth) > 1) {
    FIT_REPORT(slot.get(), kRoutine, "zSize must be 1");
    return;
  }

  // Everything is decided on a copy, so a refused header changes nothing.
  FitFile next = *file;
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

  Geometry g;
  if (const char* field = geometryCheck(geometryInputOf(&next), &g)) {
    FIT_REPORT(slot.get(), kRoutine, "Invalid %s in file header", field);
    return;
  }
  const PixelType& type = *pixelTypeAt(next.pixelTypeIndex);
  next.hostPixelType = type.hostType;
  next.bytesPerSample = type.bytesPerSample;
  geometryStore(&next, g);
  *file = next;
}

}  // namespace fit
