// FitFile: the state of one open FIT file, the host's file handle.
#pragma once

#include <cstdint>

#include "host/fitFormat.h"
#include "host/kCommon.h"

namespace fit {
struct FitMappedView;
struct FitReadAhead;
}  // namespace fit

// Fields in declared order; geometry fields are filled by readParameters or fitLayerCreate.
struct FitFile {
  char* path;        // owned copy of the path given to fitFileOpen
  int32_t existed;   // the file existed when opened
  int32_t writable;  // 1 unless opened "r" or "rb"
  int32_t width;     // image size in pixels
  int32_t height;
  int32_t channelCount;    // channels, also the number of layers
  int32_t hostPixelType;   // host code of the pixel type
  int32_t bytesPerSample;  // bytes of one sample in a pixel block
  int32_t tileWidth;
  int32_t tileHeight;
  int32_t tilesAcross;
  int32_t tilesDown;
  int32_t totalTiles;
  int32_t tilesPresent;  // whole tiles held by the file, counted from byte 80
  int32_t bytesPerTile;
  KFile* handle;
  int32_t fileSize;    // size of an existing file when opened
  int32_t interleave;  // 1 BIP, 2 BIL, 4 BSQ
  int32_t colourModel;
  int32_t tileChannelCount;  // BSQ: channels stored together per tile position
  double minimum;
  double maximum;
  int32_t dataOffset;              // file offset of the first tile
  int32_t pixelTypeIndex;          // 0..8, row of the pixel-type table
  uint8_t* packedLineBuffer;       // reader scratch: stored 1-bit bytes before unpacking
  uint8_t* interleavedTileBuffer;  // reader scratch: one whole BIP tile
  int32_t windowRows;              // mapping-window rows
  fit::FitMappedView* views;       // mapped views, most recently used first
  int32_t coordinateSpace;
  fit::FitReadAhead* readAhead;  // null unless opened with the read-ahead switch on
  int32_t useMemmap;             // the "use_memmap" preference at open
};

namespace fit {

// Writes count bytes from source at offset, through a covering mapped view or
// directly; returns the number written (host reports are dropped).
int32_t fileBytesWrite(FitFile* file, uint32_t offset, const void* source, uint32_t count);
// Writes count zero bytes at offset, 512 at a time; "File write error" on a short write.
void emptyByteWrite(FitFile* file, uint32_t offset, int64_t count, KErrReport** slot);

}  // namespace fit
