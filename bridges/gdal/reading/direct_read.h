// Reads that pass GDAL's block cache by: a request at full resolution in the
// bands' own type over whole tiles or most of them is read tile by tile, each
// tile decoded by the plug-in into one scratch tile that stays in the
// processor's cache, and copied from there to its place in the caller's
// buffer. The cache's fresh blocks, each written once and read once, were
// most of the cost of such a read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gdal_priv.h"

namespace fitgdal {

class FitRasterBand;

// A request's window and the caller's buffer, in GDAL's spacings.
struct DirectRequest {
  int x = 0, y = 0, width = 0, height = 0;
  uint8_t* data = nullptr;
  GSpacing pixelSpace = 0, lineSpace = 0, bandSpace = 0;
  GDALRasterIOExtraArg* extra = nullptr;
};

// True when the request reads band straight: no resampling, the band's type,
// the file as stored, and a window that covers at least half the image pixels
// of the tiles it touches (narrower ones, read line by line, are served
// better by the blocks GDAL keeps).
bool readsDirect(FitRasterBand& band, int x, int y, int width, int height, int bufferWidth,
                 int bufferHeight, GDALDataType type);

// Reads the request for bands (all of one dataset, band i at data + i *
// bandSpace), tile (r, c) of every band in turn, so that a BIP or BIL stored
// tile is read once for all of them. A tile in GDAL's block cache is taken
// from there, so that a block written and not yet flushed wins over the file.
// scratch holds one tile. CE_Failure after a CPLError.
CPLErr readDirect(std::span<FitRasterBand* const> bands, const DirectRequest& request,
                  std::vector<uint8_t>& scratch);

}  // namespace fitgdal
