// The pixels of a TIFF conversion: every chosen layer decoded and written,
// pixel-interleaved, into a TIFF that is being written.
#pragma once

#include <string>
#include <vector>

#include "output/image_out.h"
#include "input/layers.h"

namespace fithost {

// Open layers of one geometry and pixel type, and how messages name them.
struct TiffSource {
  const FitPlugin* plugin;
  std::vector<OpenLayer>* layers;
  std::vector<std::string> names;
  std::vector<size_t> positions;  // of the layers in the file, for messages
  LayerGeometry geometry;
  int bytesPerSample = 1;
};

// Reads every tile of the source and writes it into sink, then finishes the
// sink. Where the TIFF's tiles are the file's, each TIFF tile is interleaved
// straight from the layers' tiles; otherwise tile rows are assembled into
// lines. With readAhead the tiles are announced ahead of their reads. A
// Failure naming the tile and layer when a read fails.
void writeTiffPixels(const TiffSource& source, TiffImageSink& sink, bool readAhead, bool quiet);

}  // namespace fithost
