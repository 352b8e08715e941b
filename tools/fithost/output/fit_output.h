// FIT as convert's output: every chosen layer decoded through the plug-in and
// written again by the format library's streaming writer, in the layout the
// command line asks for, keeping the samples, the colour model and the
// coordinate space.
#pragma once

#include <cstdint>
#include <string>

#include "format/layout.h"
#include "output/tiff_pixels.h"

namespace fithost {

// The layout convert asks for; 0 keeps the source's interleave or tile size.
struct FitOutputLayout {
  int32_t interleave = 0;
  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
  int64_t tileChannels = -1;  // BSQ: channels stored together; -1 for one
};

// The interleave code of "BIP", "BIL" or "BSQ" (any case); a UsageError otherwise.
int32_t interleaveNamed(const std::string& name);

// The header layout of the copy of source, whose file has the layout
// original: the source's pixel type and coordinate space, its colour model
// when every channel is kept in order (a model the plug-in converts on
// reading becomes the one of what it delivers), and the interleave and tiles
// asked for. A Failure naming the reason when FIT cannot hold it; checked
// before any file is made.
fit::FitLayout fitOutputLayout(const TiffSource& source, const fit::FitLayout& original,
                               const FitOutputLayout& asked);

// Reads every tile of source and writes layout's file at path (messages call
// it name), one tile row at a time, the header last. With readAhead the tiles
// are announced ahead of their reads. A Failure naming the tile and layer
// when a read fails, or the reason when a write fails.
void writeFitOutput(const TiffSource& source, const fit::FitLayout& layout, const std::string& path,
                    const std::string& name, bool readAhead, bool quiet);

}  // namespace fithost
