// The interleave readers: one channel of one tile from BIP, BIL or BSQ data,
// laid out as a channel block in the machine's byte order.
#include <algorithm>
#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "decode/decode.h"
#include "format/geometry.h"
#include "format/pixel_types.h"
#include "io/file_bytes.h"
#include "io/views.h"
#include "kixlib.h"
#include "support/report.h"
#include "support/shared_alloc.h"

namespace fit {
namespace {

int32_t bitsOf(const FitFile* file) {
  const PixelType* type = pixelTypeAt(file->pixelTypeIndex);
  return type ? type->bitsPerSample : 0;
}

// A scratch buffer keeps its capacity in a header before the bytes it hands
// out. A file's geometry is fixed once read, but a layer added later can widen
// a BIP tile; a buffer is then made again rather than overrun.
constexpr size_t kScratchHeader = 16;

uint8_t* scratchBlockOf(uint8_t* buffer) { return buffer - kScratchHeader; }

int64_t scratchCapacity(uint8_t* buffer) {
  int64_t capacity;
  std::memcpy(&capacity, scratchBlockOf(buffer), sizeof(capacity));
  return capacity;
}

void scratchFree(uint8_t** field) {
  if (*field) sharedFree(scratchBlockOf(*field));
  *field = nullptr;
}

// The stored tile a BIP or BIL read keeps in its scratch buffer (BIP: the
// tile buffer, BIL: the stored-tile buffer) for the other layers' reads of
// it. Every write into a scratch buffer drops the kept tile first, and only a
// read that came back whole keeps one, so a failed or short read never leaves
// a kept tile behind. A writable file keeps none: its bytes may change.
bool tileKept(const FitFile* file, int64_t n) { return file->keptTile == n + 1; }
void tileKeep(FitFile* file, int64_t n) {
  if (!file->writable) file->keptTile = n + 1;
}

// The file's scratch buffer in *field, of at least size bytes: made
// zero-filled on first need and kept for every later tile; null when it
// cannot be made (a later read tries again). Remaking it loses the kept tile.
uint8_t* scratchBuffer(FitFile* file, uint8_t** field, int64_t size) {
  if (size <= 0) return nullptr;
  if (*field && scratchCapacity(*field) >= size) return *field;
  keptTileDrop(file);
  scratchFree(field);
  auto* block = static_cast<uint8_t*>(sharedAlloc(kScratchHeader + static_cast<size_t>(size)));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  *field = block + kScratchHeader;
  return *field;
}

// Readers refuse a channel or tile outside the grid rather than read past
// their buffers or deliver another channel's data.
bool argumentsRefused(const FitFile* file, int32_t k, int32_t r, int32_t c, KErrReport** slot,
                      const char* routine) {
  if (tileInGrid(*file, k, r, c)) return false;
  FIT_REPORT(slot, routine, "Tile outside the file's tile grid");
  return true;
}

// What a reader's first checks leave it to do.
enum class ReadStart {
  refused,  // arguments outside the grid, reported
  zeroed,   // a tile the file does not hold: the destination is zeros
  stored,   // a stored tile to read
};

// The checks every reader makes first: arguments in the grid, and a tile the
// file holds, which alone needs stored bytes (and so buffers, which a hostile
// header could make gigabytes large).
ReadStart readStart(const FitFile* file, int32_t k, int32_t r, int32_t c, void* destination,
                    KErrReport** slot, const char* routine) {
  if (argumentsRefused(file, k, r, c, slot, routine)) return ReadStart::refused;
  if (channelTileHeld(file, k, r, c)) return ReadStart::stored;
  zeroTileFill(file, destination);
  return ReadStart::zeroed;
}

void blockSwap(const FitFile* file, void* destination) {
  const int32_t width = file->bytesPerSample;
  if (width > 1) {
    kixm_ByteSwap(destination, static_cast<int32_t>(channelBlockBytes(*file) / width), width);
  }
}

// Runs a reader: the checks every reader makes first; for a stored tile,
// stored(tile number, destination, slot), true when it wrote the channel
// block; then the swap into the machine's byte order that every reader ends
// with (the tile buffer of BIP stays in the file's).
template <class Stored>
bool readerRun(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination,
               KErrReport** caller, const char* routine, Stored&& stored) {
  ReportSlot report(caller);
  const ReadStart start = readStart(file, k, r, c, destination, report.get(), routine);
  if (start != ReadStart::stored) return start == ReadStart::zeroed;
  if (!stored(tileNumber(*file, k, r, c), static_cast<uint8_t*>(destination), report.get()))
    return false;
  blockSwap(file, destination);
  return true;
}

bool readShort(FitFile* file, int64_t offset, void* destination, int64_t count) {
  return fileBytesRead(file, static_cast<uint64_t>(offset), destination,
                       static_cast<uint32_t>(count)) < count;
}

// Reads a whole stored tile of 1-bit samples at offset through the
// packed-line buffer and widens each stored line of samples into out, one
// byte a sample; false after a failure, reported as routine's in slot.
bool packedTileRead(FitFile* file, int64_t offset, int64_t samples, uint8_t* out, KErrReport** slot,
                    const char* routine) {
  const int64_t line = storedLineBytes(*file);
  const int64_t storedTile = storedTileBytes(*file);
  keptTileDrop(file);
  uint8_t* packed = scratchBuffer(file, &file->storedTileBuffer, storedTile);
  if (!packed) {
    FIT_REPORT(slot, routine, "Memory allocation error");
    return false;
  }
  if (readShort(file, offset, packed, storedTile)) {
    FIT_REPORT(slot, routine, "Read error");
    return false;
  }
  for (int64_t i = 0; i < file->tileHeight; ++i) {
    samplesUnpack(out + i * samples, packed + i * line, 1, static_cast<int32_t>(samples));
  }
  return true;
}

// A BIL tile is read whole when no view holds it (from a view each line of
// the channel is copied straight to its place, a C-th of the bytes) and it
// lies within the file as opened, which bounds the scratch buffer by the
// bytes the file holds.
bool wholeTileReadable(const FitFile* file, int64_t n) {
  const int64_t offset = tileOffset(*file, n);
  const int64_t bytes = storedTileBytes(*file);
  if (bytes <= 0 || offset < 0 || offset + bytes > file->fileSize) return false;
  return viewCovering(file, static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes)) == nullptr;
}

// Places stored line i of one channel (line bytes at source) as line i of the
// channel block out: copied, or widened one byte a sample.
void bilLinePlace(const FitFile* file, const uint8_t* source, int64_t i, uint8_t* out) {
  const int64_t destinationLine = int64_t{file->tileWidth} * file->bytesPerSample;
  if (bitsOf(file) == 1) {
    samplesUnpack(out + i * destinationLine, source, 1, file->tileWidth);
  } else {
    std::memcpy(out + i * destinationLine, source, static_cast<size_t>(destinationLine));
  }
}

// BIL tile n, all channels' lines, in stored: kept there by another layer's
// read, or read with one read. Returns its bytes that are there (all of them
// unless the read came back short).
int64_t bilStoredTile(FitFile* file, int64_t n, uint8_t* stored) {
  const int64_t bytes = storedTileBytes(*file);
  if (tileKept(file, n)) return bytes;
  keptTileDrop(file);
  const int64_t got = fileBytesRead(file, static_cast<uint64_t>(tileOffset(*file, n)), stored,
                                    static_cast<uint32_t>(bytes));
  if (got == bytes) tileKeep(file, n);
  return got;
}

// Takes BIL tile n into stored (bilStoredTile) and places channel k's lines
// that it holds whole; returns how many it did (all H unless the read was short).
int64_t bilLinesTaken(FitFile* file, int64_t n, int32_t k, uint8_t* stored, uint8_t* out) {
  const int64_t line = storedLineBytes(*file);
  const int64_t channels = file->channelCount;
  const int64_t got = bilStoredTile(file, n, stored);
  // Line i of channel k is stored line i * C + k of the tile.
  const int64_t wholeLines = got > 0 ? got / line : 0;
  const int64_t taken =
      wholeLines > k ? std::min<int64_t>((wholeLines - k - 1) / channels + 1, file->tileHeight) : 0;
  for (int64_t i = 0; i < taken; ++i)
    bilLinePlace(file, stored + (i * channels + k) * line, i, out);
  return taken;
}

// Reads channel k's lines of BIL tile n from line first on, one read per
// line: a view serves each, and after a short whole-tile read the line reads
// find the failing line, with the lines before it kept in out. False with
// "Read error" at a short line.
bool bilLinesRead(FitFile* file, int64_t n, int32_t k, int64_t first, uint8_t* out,
                  KErrReport** slot) {
  constexpr const char* kRoutine = "bilRead";
  const int64_t line = storedLineBytes(*file);
  const bool packedSamples = bitsOf(file) == 1;
  uint8_t* packed = nullptr;
  if (packedSamples) {
    keptTileDrop(file);  // the line buffer is the stored-tile buffer
    packed = scratchBuffer(file, &file->storedTileBuffer, line);
    if (!packed) {
      FIT_REPORT(slot, kRoutine, "Memory allocation error");
      return false;
    }
  }
  const int64_t destinationLine = int64_t{file->tileWidth} * file->bytesPerSample;
  for (int64_t i = first; i < file->tileHeight; ++i) {
    uint8_t* target = packedSamples ? packed : out + i * destinationLine;
    if (readShort(file, bilLineOffset(*file, n, k, i), target, line)) {
      FIT_REPORT(slot, kRoutine, "Read error");
      return false;
    }
    if (packedSamples) bilLinePlace(file, packed, i, out);
  }
  return true;
}

template <size_t B>
void extractSamples(const uint8_t* source, uint8_t* destination, int64_t stride, int64_t count) {
  for (int64_t j = 0; j < count; ++j) {
    std::memcpy(destination + j * static_cast<int64_t>(B), source + j * stride, B);
  }
}

// Two to four channels of 8 and 16 bits (grey and alpha, RGB, RGBA) are the
// common interleaved files, and three channels of any width. With the stride
// known at compile time the compiler vectorises the copy into byte shuffles
// (5-15x faster than the loop of any stride on a 256 x 256 tile), so each
// shape is built twice, plainly and for AVX2, and the read picks one by the
// processor.
template <size_t B, size_t C>
[[gnu::always_inline]] inline void extractOf(const uint8_t* source, uint8_t* destination,
                                             int64_t count) {
  for (int64_t j = 0; j < count; ++j) {
    std::memcpy(destination + j * static_cast<int64_t>(B), source + j * static_cast<int64_t>(C * B),
                B);
  }
}
template <size_t B, size_t C>
[[gnu::target("avx2")]] void extractOfAvx2(const uint8_t* source, uint8_t* destination,
                                           int64_t count) {
  extractOf<B, C>(source, destination, count);
}

// A shape with loops of its own: channels, bytes per sample, the two builds.
struct FixedExtract {
  using Loop = void (*)(const uint8_t*, uint8_t*, int64_t);
  int64_t channels;
  int64_t width;
  Loop plain;
  Loop avx2;
};
template <size_t B, size_t C>
constexpr FixedExtract fixedExtract() {
  return {C, B, extractOf<B, C>, extractOfAvx2<B, C>};
}
constexpr std::array<FixedExtract, 8> kFixedExtracts{
    fixedExtract<1, 2>(), fixedExtract<2, 2>(), fixedExtract<1, 3>(), fixedExtract<2, 3>(),
    fixedExtract<4, 3>(), fixedExtract<8, 3>(), fixedExtract<1, 4>(), fixedExtract<2, 4>(),
};

// The file's shape among them, or null.
const FixedExtract* fixedExtractOf(const FitFile* file) {
  for (const FixedExtract& shape : kFixedExtracts) {
    if (shape.channels == file->channelCount && shape.width == file->bytesPerSample) return &shape;
  }
  return nullptr;
}

// Plane k of a split tile begins k * planeStride bytes in: one channel
// block and a cache line more, so that the planes, written side by side,
// do not all fall into the same cache sets (a block is often a multiple of
// 4 KiB).
int64_t planeStride(const FitFile* file) { return channelBlockBytes(*file) + 64; }

// Splits pixels [j0, j1) of channels [k0, k1) of count pixels of C samples of
// B bytes into their planes, 64 pixels at a time: the source block stays in
// the first-level cache while each plane is written 64 samples on.
template <size_t B>
void channelsSplit(const uint8_t* source, uint8_t* planes, int64_t stridePlanes, int64_t channels,
                   int64_t k0, int64_t k1, int64_t j0, int64_t j1) {
  constexpr int64_t kBlock = 64;
  const int64_t stride = channels * static_cast<int64_t>(B);
  for (int64_t jb = j0; jb < j1; jb += kBlock) {
    const int64_t m = std::min(kBlock, j1 - jb);
    for (int64_t k = k0; k < k1; ++k) {
      uint8_t* to = planes + k * stridePlanes + jb * static_cast<int64_t>(B);
      const uint8_t* from = source + jb * stride + k * static_cast<int64_t>(B);
      for (int64_t j = 0; j < m; ++j)
        std::memcpy(to + j * static_cast<int64_t>(B), from + j * stride, B);
    }
  }
}

#ifdef __SSE2__
// Transposes 16 x 16 bytes: byte m of row i (16 bytes at source + i * from)
// becomes byte i of row m (at destination + m * to). Four perfect shuffles,
// each interleaving row i with row i + 8, take the rows to the columns.
void bytesTranspose16(const uint8_t* source, int64_t from, uint8_t* destination, int64_t to) {
  // Plain arrays: std::array drops the vector type's alignment attribute.
  __m128i rows[16];
  for (int64_t i = 0; i < 16; ++i)
    rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i * from));
  for (int stage = 0; stage < 4; ++stage) {
    __m128i next[16];
    for (size_t i = 0; i < 8; ++i) {
      next[2 * i] = _mm_unpacklo_epi8(rows[i], rows[i + 8]);
      next[2 * i + 1] = _mm_unpackhi_epi8(rows[i], rows[i + 8]);
    }
    std::memcpy(rows, next, sizeof rows);
  }
  for (int64_t m = 0; m < 16; ++m)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + m * to), rows[m]);
}
#endif

// Splits count pixels of C one-byte samples into their planes: 16 channels
// of 16 pixels at a time by byte shuffles, the channels and pixels past the
// last whole 16 sample by sample.
void bytePlanesSplit(const uint8_t* source, uint8_t* planes, int64_t stridePlanes, int64_t channels,
                     int64_t count) {
  int64_t wholeChannels = 0;
  int64_t wholePixels = 0;
#ifdef __SSE2__
  wholeChannels = channels / 16 * 16;
  wholePixels = wholeChannels > 0 ? count / 16 * 16 : 0;
  for (int64_t j = 0; j < wholePixels; j += 16)
    for (int64_t k = 0; k < wholeChannels; k += 16)
      bytesTranspose16(source + j * channels + k, channels, planes + k * stridePlanes + j,
                       stridePlanes);
#endif
  channelsSplit<1>(source, planes, stridePlanes, channels, wholeChannels, channels, 0, count);
  channelsSplit<1>(source, planes, stridePlanes, channels, 0, wholeChannels, wholePixels, count);
}

// Channel blocks smaller than this are extracted: a plane's cache line of
// padding would be a large part of them, and their tiles fit a core's cache.
constexpr int64_t kSmallestPlane = 4096;

// Many channels of a kept BIP tile: each layer's extract would pass over the
// whole tile for a C-th of it, so from the second layer's read of the tile on
// it is split once into its channels' planes in the stored-tile buffer, and
// each read copies its plane. Returns plane 0, or null where the shape has a
// vectorised extract, the samples are 1-bit (that buffer holds their packed
// bytes), the blocks are small, or the buffer cannot be had: the read then
// extracts.
const uint8_t* keptPlanes(FitFile* file, int64_t n) {
  if (file->keptPlanes) return file->storedTileBuffer;
  if (bitsOf(file) == 1 || fixedExtractOf(file) || channelBlockBytes(*file) < kSmallestPlane)
    return nullptr;
  const int64_t stride = planeStride(file);
  uint8_t* planes = scratchBuffer(file, &file->storedTileBuffer, stride * file->channelCount);
  // Remaking that buffer forgets the kept tile, which the tile buffer still holds.
  tileKeep(file, n);
  if (!planes) return nullptr;
  const int64_t count = int64_t{file->tileWidth} * file->tileHeight;
  const uint8_t* tile = file->interleavedTileBuffer;
  const int64_t channels = file->channelCount;
  switch (file->bytesPerSample) {
    case 1:
      bytePlanesSplit(tile, planes, stride, channels, count);
      break;
    case 2:
      channelsSplit<2>(tile, planes, stride, channels, 0, channels, 0, count);
      break;
    case 4:
      channelsSplit<4>(tile, planes, stride, channels, 0, channels, 0, count);
      break;
    case 8:
      channelsSplit<8>(tile, planes, stride, channels, 0, channels, 0, count);
      break;
    default:
      return nullptr;  // no pixel type has another width
  }
  file->keptPlanes = 1;
  return planes;
}

}  // namespace

bool channelTileHeld(const FitFile* file, int32_t k, int32_t r, int32_t c) {
  return channelTileStored(*file, file->tilesPresent, k, r, c);
}

bool channelRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination,
                 KErrReport** slot) {
  switch (file->interleave) {
    case kInterleaveBIP:
      return bipRead(file, k, r, c, destination, slot);
    case kInterleaveBIL:
      return bilRead(file, k, r, c, destination, slot);
    case kInterleaveBSQ:
      return bsqRead(file, k, r, c, destination, slot);
    default:
      return false;  // the header reader admits no other code
  }
}

bool bipBlockRead(FitFile* file, int32_t r, int32_t c, KErrReport** slot) {
  ReportSlot report(slot);
  constexpr const char* kRoutine = "bipBlockRead";
  if (argumentsRefused(file, 0, r, c, report.get(), kRoutine)) return false;
  const int64_t storedTile = storedTileBytes(*file);
  const int64_t n = tileNumber(*file, 0, r, c);
  // Another layer's read of this tile left it in the buffer.
  if (tileKept(file, n)) return true;
  keptTileDrop(file);
  uint8_t* tile = scratchBuffer(file, &file->interleavedTileBuffer, interleavedTileBytes(*file));
  if (!tile) {
    FIT_REPORT(report.get(), kRoutine, "Memory allocation error");
    return false;
  }
  if (bitsOf(file) == 1) {
    if (!packedTileRead(file, tileOffset(*file, n), int64_t{file->tileWidth} * file->channelCount,
                        tile, report.get(), kRoutine))
      return false;
  } else if (readShort(file, tileOffset(*file, n), tile, storedTile)) {
    FIT_REPORT(report.get(), kRoutine, "Read error");
    return false;
  }
  tileKeep(file, n);
  return true;
}

bool bipRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination, KErrReport** slot) {
  constexpr const char* kRoutine = "bipRead";
  return readerRun(file, k, r, c, destination, slot, kRoutine,
                   [&](int64_t n, uint8_t* out, KErrReport** report) {
                     const bool again = tileKept(file, n);  // another layer's read left the tile
                     if (!bipBlockRead(file, r, c, report)) {
                       FIT_REPORT(report, kRoutine, "Error reading BIP data");
                       return false;
                     }
                     if (const uint8_t* planes = again ? keptPlanes(file, n) : nullptr) {
                       std::memcpy(out, planes + k * planeStride(file),
                                   static_cast<size_t>(channelBlockBytes(*file)));
                     } else {
                       channelExtract(file, k, file->interleavedTileBuffer, out,
                                      int64_t{file->tileWidth} * file->tileHeight);
                     }
                     return true;
                   });
}

bool bilRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination, KErrReport** slot) {
  return readerRun(file, k, r, c, destination, slot, "bilRead",
                   [&](int64_t n, uint8_t* out, KErrReport** report) {
                     int64_t first = 0;  // the first line of channel k not yet in out
                     if (tileKept(file, n) || wholeTileReadable(file, n)) {
                       // Without memory for the whole tile its lines are read one
                       // by one, 1-bit ones through a buffer of one line.
                       if (uint8_t* stored =
                               scratchBuffer(file, &file->storedTileBuffer, storedTileBytes(*file)))
                         first = bilLinesTaken(file, n, k, stored, out);
                     }
                     return first == file->tileHeight ||
                            bilLinesRead(file, n, k, first, out, report);
                   });
}

bool bsqRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination, KErrReport** slot) {
  constexpr const char* kRoutine = "bsqRead";
  return readerRun(file, k, r, c, destination, slot, kRoutine,
                   [&](int64_t n, uint8_t* out, KErrReport** report) {
                     if (bitsOf(file) == 1) {
                       return packedTileRead(file, tileOffset(*file, n), file->tileWidth, out,
                                             report, kRoutine);
                     }
                     if (readShort(file, tileOffset(*file, n), out, storedTileBytes(*file))) {
                       FIT_REPORT(report, kRoutine, "Read error");
                       return false;
                     }
                     return true;
                   });
}

void channelExtract(const FitFile* file, int32_t k, const uint8_t* source, uint8_t* destination,
                    int64_t count) {
  channelExtractBuilt(file, k, source, destination, count, __builtin_cpu_supports("avx2"));
}

void channelExtractBuilt(const FitFile* file, int32_t k, const uint8_t* source,
                         uint8_t* destination, int64_t count, bool avx2) {
  const int64_t width = file->bytesPerSample;
  const int64_t stride = int64_t{file->channelCount} * width;
  source += int64_t{k} * width;
  if (const FixedExtract* shape = fixedExtractOf(file))
    return (avx2 ? shape->avx2 : shape->plain)(source, destination, count);
  switch (width) {
    case 1:
      extractSamples<1>(source, destination, stride, count);
      break;
    case 2:
      extractSamples<2>(source, destination, stride, count);
      break;
    case 4:
      extractSamples<4>(source, destination, stride, count);
      break;
    case 8:
      extractSamples<8>(source, destination, stride, count);
      break;
    default:
      break;  // no pixel type has another width
  }
}

void samplesUnpack(uint8_t* destination, const uint8_t* packed, int32_t b, int32_t count) {
  if (b == 1) kixm_Convert1to8(destination, packed, count);
}

void zeroTileFill(const FitFile* file, void* destination) {
  std::memset(destination, 0, static_cast<size_t>(channelBlockBytes(*file)));
}

void keptTileDrop(FitFile* file) {
  file->keptTile = 0;
  file->keptPlanes = 0;
}

void scratchRelease(FitFile* file) {
  keptTileDrop(file);
  scratchFree(&file->storedTileBuffer);
  scratchFree(&file->interleavedTileBuffer);
}

}  // namespace fit
