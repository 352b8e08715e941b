// Tile decoding: the tile block read and the interleave readers.
#pragma once

#include <cstdint>

#include "io/fit_file.h"

namespace fit {

// Decodes channel k of tile (r, c) into *pixelBlock in the file's host pixel
// type; 0 on success, -1 after any failed step, reported and printed when the
// host could make the report.
int32_t fitRasterBlockRead(FitFile* file, int32_t k, int32_t r, int32_t c, void** pixelBlock);

// Writes the channel block of channel k of tile (r, c) to destination by the
// file's interleave code (zeros for a tile the file does not hold); true when
// it did, false after a failure, whose report is in slot when the host could
// make one.
[[nodiscard]] bool channelRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination,
                               KErrReport** slot);
// True when the file holds the stored tile of channel k of tile (r, c); a
// tile it does not hold reads as zeros.
[[nodiscard]] bool channelTileHeld(const FitFile* file, int32_t k, int32_t r, int32_t c);
// The readers of BIP, BIL and BSQ data, each as channelRead.
[[nodiscard]] bool bipRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination,
                           KErrReport** slot);
[[nodiscard]] bool bilRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination,
                           KErrReport** slot);
[[nodiscard]] bool bsqRead(FitFile* file, int32_t k, int32_t r, int32_t c, void* destination,
                           KErrReport** slot);
// Fills the file's pixel-interleaved tile buffer with stored tile (r, c), all
// channels, unless it still holds that tile from the last read; false after a
// failure (a tile the file does not hold reads short).
[[nodiscard]] bool bipBlockRead(FitFile* file, int32_t r, int32_t c, KErrReport** slot);
// Copies count samples: sample j of destination is sample k + j * C of source.
void channelExtract(const FitFile* file, int32_t k, const uint8_t* source, uint8_t* destination,
                    int64_t count);
// channelExtract with the AVX2 build of a vectorised shape, or its plain one
// (channelExtract picks by the processor); avx2 only where the processor has it.
void channelExtractBuilt(const FitFile* file, int32_t k, const uint8_t* source,
                         uint8_t* destination, int64_t count, bool avx2);
// Widens count packed samples of b bits to one byte each.
void samplesUnpack(uint8_t* destination, const uint8_t* packed, int32_t b, int32_t count);
// Zeroes one channel block at destination.
void zeroTileFill(const FitFile* file, void* destination);
// Forgets the stored tile that a reader scratch buffer keeps for the next
// layer's read, so that the next read of any tile reads it again.
void keptTileDrop(FitFile* file);
// Releases the file's two reader scratch buffers, and the tile they keep.
void scratchRelease(FitFile* file);

// A host stack record of n layers around data (layer 0), or null with
// "can't allocate space" in slot.
KStack* BaseDataStackCreateFromBaseData(KBaseData* data, int32_t n, int32_t rows, int32_t columns,
                                        int32_t pixelType, int32_t kind, KErrReport** slot);

}  // namespace fit
