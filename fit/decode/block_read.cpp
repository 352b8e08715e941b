// The tile block read: one tile of one layer into a host pixel block, by the
// file's colour model.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <span>

#include "colour/colour.h"
#include "decode/decode.h"
#include "format/colour_models.h"
#include "format/geometry.h"
#include "format/value_range.h"
#include "io/file_bytes.h"
#include "io/views.h"
#include "kraster.h"
#include "support/report.h"
#include "support/shared_alloc.h"

namespace fit {
namespace {

constexpr const char* kRoutine = "fitRasterBlockRead";

// How a path ended: run through (a host call may still have left a report in
// the slot), a failed step (its report in the slot when the host could make
// one), an allocation failure already reported, or a conversion that printed
// its own refusal. Only a path that ran through with an empty slot succeeded.
enum class Outcome { finished, stepFailed, allocationFailed, conversionRefused };

// The tile a path reads. With oneSample set, every channel the path reads is
// missing and so all zeros: the path then builds its blocks and stacks of one
// sample, since each output sample would be the same.
struct Tile {
  FitFile* file;
  int32_t k, r, c;
  void** pixelBlock;
  KErrReport** slot;
  bool oneSample = false;
  bool failed() const { return *slot != nullptr; }
  int32_t rows() const { return oneSample ? 1 : file->tileHeight; }
  int32_t columns() const { return oneSample ? 1 : file->tileWidth; }
  int64_t blockBytes() const { return oneSample ? file->bytesPerSample : channelBlockBytes(*file); }
  bool held(int32_t channel) const { return channelTileHeld(file, channel, r, c); }
};

Outcome allocationFailure(const Tile& t, const char* message) {
  FIT_REPORT(t.slot, kRoutine, message);
  return Outcome::allocationFailed;
}

// A pointer array of a path, from sharedAlloc, and the n items it holds: at
// scope end each item still held is released with Release, in array order,
// then the array. An item handed to another owner is given up first.
template <class T, void (*Release)(T*, KErrReport**)>
class OwnedArray {
 public:
  OwnedArray(int32_t n, KErrReport** slot)
      : n_(n),
        slot_(slot),
        items_(static_cast<T**>(sharedAlloc(sizeof(T*) * static_cast<size_t>(n)))) {}
  ~OwnedArray() {
    if (!items_) return;
    for (int32_t i = 0; i < n_; ++i) {
      if (items_[i]) Release(items_[i], slot_);
    }
    sharedFree(items_);
  }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  bool made() const { return items_ != nullptr; }
  T*& at(int32_t i) { return items_[i]; }
  T* at(int32_t i) const { return items_[i]; }
  void giveUp(int32_t i) { items_[i] = nullptr; }
  // The operand list of a conversion over an array of stacks, which stays the owner.
  KOperandList list() const requires std::same_as<T, KStack> { return KOperandList{n_, items_, 0}; }

 private:
  int32_t n_;
  KErrReport** slot_;
  T** items_;
};

void bufferFree(uint8_t* buffer, KErrReport**) { sharedFree(buffer); }
void baseDataDelete(KBaseData* data, KErrReport** slot) { kgda_BaseDataDelete(data, slot); }
void stackDelete(KStack* stack, KErrReport** slot) { kgda_BaseDataStackDelete(stack, slot); }

// Channel buffers, each a zero-filled block of the tile's channel block size.
class ChannelBuffers : public OwnedArray<uint8_t, bufferFree> {
 public:
  using OwnedArray::OwnedArray;
  uint8_t* make(int32_t i, int64_t bytes) {
    return at(i) = static_cast<uint8_t*>(sharedAlloc(static_cast<size_t>(bytes)));
  }
};
// The host base data of the CMYK path.
using BaseDataArray = OwnedArray<KBaseData, baseDataDelete>;
// The operand stacks of a conversion.
using OperandStacks = OwnedArray<KStack, stackDelete>;

// Reads channel k of the tile into destination: finished, or stepFailed. A
// one-sample tile is the zero sample a missing tile reads as.
Outcome channelInto(const Tile& t, int32_t k, void* destination) {
  if (t.oneSample) {
    std::memset(destination, 0, static_cast<size_t>(t.blockBytes()));
    return Outcome::finished;
  }
  return channelRead(t.file, k, t.r, t.c, destination, t.slot) ? Outcome::finished
                                                               : Outcome::stepFailed;
}

// The largest sample of a channel block of the tile; 0 for a one-sample
// tile, as the scan of a block of zeros finds.
double largestSample(const Tile& t, const void* samples) {
  if (t.oneSample) return 0;
  double smallest = 0;
  double largest = 0;
  // Tile (0, 0): the whole tile is scanned, cut only by an image smaller than one tile.
  tileValueRange(*t.file, 0, 0, samples, &smallest, &largest);
  return largest;
}

// Makes a scalar stack holding the largest sample of a channel block into *stack.
Outcome scalarStackMake(const Tile& t, const void* samples, KStack** stack) {
  *stack = kgda_BaseDataStackCreate(1, 1, 1, KPX_F64, KGDA_KIND_SCALAR, t.slot);
  if (!*stack) return allocationFailure(t, "Could not allocate memory");
  if (t.failed()) return Outcome::stepFailed;
  kgda_BaseDataSetScalar((*stack)->layers[0], largestSample(t, samples), 0, 0, t.slot);
  return t.failed() ? Outcome::stepFailed : Outcome::finished;
}

// Inverts a channel block of the tile against the header maximum in place.
Outcome invertedInPlace(const Tile& t, void* samples) {
  return samplesInvert(t.file->maximum, samples, t.file->tileHeight, t.file->tileWidth,
                       t.file->hostPixelType) == 0
             ? Outcome::finished
             : Outcome::stepFailed;
}

Outcome directRead(const Tile& t) { return channelInto(t, t.k, *t.pixelBlock); }

Outcome invertedRead(const Tile& t) {
  const Outcome read = channelInto(t, t.k, *t.pixelBlock);
  return read == Outcome::finished ? invertedInPlace(t, *t.pixelBlock) : read;
}

Outcome invertedBufferRead(const Tile& t) {
  // A missing tile is zeros written straight into the destination and
  // inverted there: the buffer would only be copied.
  if (!t.held(t.k)) return invertedRead(t);
  ChannelBuffers buffers(t.file->channelCount, t.slot);
  if (!buffers.made()) return allocationFailure(t, "Could not allocate memory for image buffer");
  uint8_t* buffer = buffers.make(0, t.blockBytes());
  if (!buffer) return allocationFailure(t, "Could not allocate memory");
  if (channelInto(t, t.k, buffer) != Outcome::finished) return Outcome::stepFailed;
  if (invertedInPlace(t, buffer) != Outcome::finished) return Outcome::stepFailed;
  std::memcpy(*t.pixelBlock, buffer, static_cast<size_t>(t.blockBytes()));
  return Outcome::finished;
}

Outcome hsvRead(const Tile& t) {
  // kgda_BaseDataSet copies the samples into the stack's own storage, so the
  // channel buffers stay the block read's and are freed here after the conversion.
  ChannelBuffers buffers(3, t.slot);
  if (!buffers.made()) return allocationFailure(t, "Could not allocate memory for image buffer");
  for (int32_t i = 0; i < 3; ++i) {
    uint8_t* buffer = buffers.make(i, t.blockBytes());
    if (!buffer) return allocationFailure(t, "Could not allocate memory");
    if (channelInto(t, i, buffer) != Outcome::finished) return Outcome::stepFailed;
  }

  // Operands 0..2 are the largest samples and 3..5 the images, of channels 2, 0, 1.
  constexpr std::array<int32_t, 3> kChannelOf{2, 0, 1};
  OperandStacks stacks(6, t.slot);
  if (!stacks.made()) return allocationFailure(t, "Could not allocate memory");
  for (int32_t j = 0; j < 3; ++j) {
    KStack*& image = stacks.at(3 + j);
    image = kgda_BaseDataStackCreate(1, t.rows(), t.columns(), t.file->hostPixelType,
                                     KGDA_KIND_TILE, t.slot);
    if (!image) return allocationFailure(t, "Could not allocate memory");
    if (t.failed()) return Outcome::stepFailed;
    kgda_BaseDataSet(image->layers[0], buffers.at(kChannelOf[j]), 0, 0, t.slot);
    if (t.failed()) return Outcome::stepFailed;
  }
  for (int32_t j = 0; j < 3; ++j) {
    const Outcome made = scalarStackMake(t, buffers.at(kChannelOf[j]), &stacks.at(j));
    if (made != Outcome::finished) return made;
  }
  const KOperandList operands = stacks.list();
  if (HSVtoRGB(t.pixelBlock, &operands, t.k, t.slot) != 0 && !t.failed()) {
    return Outcome::conversionRefused;
  }
  return Outcome::finished;
}

Outcome blackRead(const Tile& t) {
  // A missing tile is zeros written straight into the destination: the base
  // data would only be copied.
  if (!t.held(3)) return channelInto(t, 3, *t.pixelBlock);
  BaseDataArray data(1, t.slot);
  if (!data.made()) return allocationFailure(t, "Could not allocate memory for image buffer");
  KBaseData*& black = data.at(0);
  black = kgda_BaseDataCreate(t.file->tileHeight, t.file->tileWidth, t.file->hostPixelType,
                              KGDA_KIND_TILE, 0, t.slot);
  if (!black) return allocationFailure(t, "Could not allocate memory");
  if (t.failed()) return Outcome::stepFailed;
  if (channelInto(t, 3, black->samples) != Outcome::finished) return Outcome::stepFailed;
  std::memcpy(*t.pixelBlock, black->samples, static_cast<size_t>(t.blockBytes()));
  return Outcome::finished;
}

Outcome cmykColourRead(const Tile& t) {
  BaseDataArray data(2, t.slot);
  if (!data.made()) return allocationFailure(t, "Could not allocate memory for image buffer");
  const std::array<int32_t, 2> channels{t.k, 3};
  for (int32_t i = 0; i < 2; ++i) {
    KBaseData*& made = data.at(i);
    made = kgda_BaseDataCreate(t.rows(), t.columns(), t.file->hostPixelType, KGDA_KIND_TILE, 0,
                               t.slot);
    if (!made) return allocationFailure(t, "Could not allocate memory");
    if (t.failed()) return Outcome::stepFailed;
    if (channelInto(t, channels[i], made->samples) != Outcome::finished) return Outcome::stepFailed;
  }

  // Operands 0, 1 are the largest samples and 2, 3 the images, of channels k and 3.
  OperandStacks stacks(4, t.slot);
  if (!stacks.made()) return allocationFailure(t, "Could not allocate memory");
  for (int32_t i = 0; i < 2; ++i) {
    KStack*& image = stacks.at(2 + i);
    image = BaseDataStackCreateFromBaseData(data.at(i), 1, t.rows(), t.columns(),
                                            t.file->hostPixelType, KGDA_KIND_TILE, t.slot);
    if (!image) return Outcome::stepFailed;  // its own report is in the slot
    data.giveUp(i);                          // deleted with the stack from now on
  }
  for (int32_t i = 0; i < 2; ++i) {
    const Outcome made = scalarStackMake(t, stacks.at(2 + i)->layers[0]->samples, &stacks.at(i));
    if (made != Outcome::finished) return made;
  }
  const KOperandList operands = stacks.list();
  if (CYMKtoRGB(t.pixelBlock, &operands, t.k, t.slot) != 0 && !t.failed()) {
    return Outcome::conversionRefused;
  }
  return Outcome::finished;
}

// Writes count copies of the width-byte sample to destination, doubling the
// filled part with each copy.
void sampleFill(void* destination, const uint8_t* sample, int32_t width, int64_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  const int64_t total = count * width;
  if (total <= 0) return;
  std::memcpy(out, sample, static_cast<size_t>(width));
  for (int64_t filled = width; filled < total; filled *= 2) {
    std::memcpy(out + filled, out, static_cast<size_t>(std::min(filled, total - filled)));
  }
}

// Runs a conversion path on the tile. When every channel it reads is missing
// the inputs are all zeros and every output sample is the same: the path runs
// on one sample, which then fills the destination, instead of allocating and
// converting a whole tile that the file does not hold.
Outcome conversionRun(const Tile& t, std::span<const int32_t> channels,
                      Outcome (*path)(const Tile&)) {
  if (std::ranges::any_of(channels, [&t](int32_t k) { return t.held(k); })) return path(t);
  alignas(8) std::array<uint8_t, 8> sample{};  // room for the widest host sample
  void* single = sample.data();
  Tile one = t;
  one.pixelBlock = &single;
  one.oneSample = true;
  const Outcome outcome = path(one);
  if (outcome == Outcome::finished) {
    sampleFill(*t.pixelBlock, sample.data(), t.file->bytesPerSample,
               int64_t{t.file->tileWidth} * t.file->tileHeight);
  }
  return outcome;
}

Outcome hsvTileRead(const Tile& t) {
  const DecodedChannels read = decodedChannels(*colourModelOf(kModelHsv), t.k);
  return conversionRun(t, read, hsvRead);
}

Outcome cmykRead(const Tile& t) {
  if (t.k == 3) return blackRead(t);
  const DecodedChannels read = decodedChannels(*colourModelOf(kModelCmyk), t.k);
  return conversionRun(t, read, cmykColourRead);
}

Outcome pathRun(DecodePath path, const Tile& t) {
  switch (path) {
    case DecodePath::direct:
      return directRead(t);
    case DecodePath::inverted:
      return invertedRead(t);
    case DecodePath::invertedBuffer:
      return invertedBufferRead(t);
    case DecodePath::hsv:
      return hsvTileRead(t);
    case DecodePath::cmyk:
      return cmykRead(t);
  }
  return Outcome::finished;
}

}  // namespace

int32_t fitRasterBlockRead(FitFile* file, int32_t k, int32_t r, int32_t c, void** pixelBlock) {
  OwnedReport report;  // printed and deleted on the way out
  KErrReport** slot = report.get();
  if (!file || !pixelBlock || !*pixelBlock) return -1;
  // Each decode reports only the change its own reads met.
  file->changedUnderRead = 0;

  // Map the window of the tile row before reading, so the tile's reads can be
  // served from one view.
  if (file->useMemmap && file->tilesPresent == file->totalTiles)
    windowMap(file, windowOfRow(*file, r));

  const ColourModel* model = colourModelOf(file->colourModel);
  if (!model) {
    FIT_REPORT(slot, kRoutine, "Unsupported color model");
    return -1;
  }
  if (file->channelCount < model->minChannels || file->channelCount > model->maxChannels) {
    FIT_REPORT(slot, kRoutine, model->message);
    return -1;
  }
  // A tile outside the grid would, in band-sequential data, land in another
  // channel's tiles and be delivered as if it were the tile asked for.
  if (!tileInGrid(*file, k, r, c)) {
    if (k < 0 || k >= file->channelCount) {
      FIT_REPORT(slot, kRoutine, "Channel %d outside the file's channels", k);
    } else {
      FIT_REPORT(slot, kRoutine, "Tile row %d, column %d outside the tile grid", r, c);
    }
    return -1;
  }

  const Tile tile{file, k, r, c, pixelBlock, slot};
  const Outcome outcome = pathRun(model->path, tile);
  if (outcome == Outcome::allocationFailed || outcome == Outcome::conversionRefused) return -1;
  if (outcome == Outcome::stepFailed || report.failed()) {
    fileChangeReport(file, slot, kRoutine);
    FIT_REPORT(slot, kRoutine, "Error reading pixel data");
    return -1;
  }
  return 0;
}

// Rows, columns, pixel type and kind are those of the base data, which carries its own.
KStack* BaseDataStackCreateFromBaseData(KBaseData* data, int32_t n, [[maybe_unused]] int32_t rows,
                                        [[maybe_unused]] int32_t columns,
                                        [[maybe_unused]] int32_t pixelType,
                                        [[maybe_unused]] int32_t kind, KErrReport** slot) {
  ReportSlot report(slot);
  auto* stack = static_cast<KStack*>(sharedAlloc(sizeof(KStack)));
  auto* layers =
      n > 0 ? static_cast<KBaseData**>(sharedAlloc(sizeof(KBaseData*) * static_cast<size_t>(n)))
            : nullptr;
  if (!stack || !layers) {
    sharedFree(stack);
    sharedFree(layers);
    FIT_REPORT(report.get(), "BaseDataStackCreateFromBaseData", "can't allocate space");
    return nullptr;
  }
  stack->layerCount = n;
  stack->reserved = 0;
  stack->layers = layers;
  stack->reserved2 = 0;
  layers[0] = data;  // not copied: deleted with the stack
  return stack;
}

}  // namespace fit
