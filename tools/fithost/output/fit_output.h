// FIT as convert's output: every chosen layer decoded through the plug-in and
// written again by the format library's streaming writer, in the layout the
// command line asks for, keeping the samples, the colour model and the
// coordinate space.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "format/layout.h"
#include "output/convert_source.h"

namespace fithost {

// Adds the options FIT reads (--interleave, --tile, --tile-channels) to
// convert's command line.
void addFitOptions(CLI::App& convert, ConvertSettings& settings);
// Checks them before anything is read; a UsageError naming the choices for
// a word that is none of them, or --tile-channels without --interleave BSQ.
void checkFitSettings(ConvertSettings& settings);

// The header layout of the copy of source: the source's pixel type and
// coordinate space (1, with a warning, for one outside 1 to 8), its colour model when every channel
// is kept in order (a model the plug-in converts on reading becomes the one of what it delivers),
// and the interleave and tiles asked for, else the source's. A Failure naming the reason when FIT
// cannot hold it.
fit::FitLayout fitOutputLayout(const ConvertSource& source, const ConvertSettings& asked);

// Writes the copy into the file open makes (messages call it name), one tile
// row at a time, the header last; everything FIT cannot hold is refused
// before open. With read-ahead the tiles are announced ahead of their reads.
// A Failure naming the tile and layer when a read fails, or the reason when a
// write fails.
void writeFitOutput(const ConvertSource& source, const ConvertSettings& settings,
                    const OpenOutput& open, const std::string& name);

}  // namespace fithost
