// PNG as convert's output: a quick-look of the chosen layers drawn as the map
// shows them (or as stored), 8-bit scaled when asked, u1 as 1-bit grey.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "output/convert_source.h"

namespace fithost {

// Adds the options PNG reads (--scale, --stored-order) to convert's command line.
void addPngOptions(CLI::App& convert, ConvertSettings& settings);
// Refuses, by their count and names alone, layers a PNG cannot draw (1, 3 or
// 4 layers, or 2 or 4 when the last is Alpha), before any is opened.
void checkPngLayers(const ConvertSource& source);

// Writes the quick-look into the file open gives (messages call it name).
// What a quick-look cannot show is refused before open is called: a Failure
// with a hint (--scale, --layers, --stored-order or .tif), or a UsageError for
// --scale limits that are not LO,HI with LO below HI. A quarter turn is
// assembled in memory (refused past kMaxBufferBytes); otherwise one tile row
// is held at a time, read bottom up when the picture is upside down.
void writePngOutput(const ConvertSource& source, const ConvertSettings& settings,
                    const OpenOutput& open, const std::string& name);

}  // namespace fithost
