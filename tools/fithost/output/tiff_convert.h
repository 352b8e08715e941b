// TIFF as convert's output: every chosen layer decoded and written,
// pixel-interleaved, into a tiled, georeferenced TIFF with the layer names.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "output/convert_source.h"

namespace fithost {

// Adds the options TIFF reads (--compress) to convert's command line.
void addTiffOptions(CLI::App& convert, ConvertSettings& settings);
// Checks the options before anything is read: the codec must be one this
// libtiff has. A UsageError or Failure naming the choices otherwise.
void checkTiffSettings(ConvertSettings& settings);
// Refuses more layers than a TIFF's samples per pixel can count (65,535),
// before any is opened: a Failure "image too large for TIFF".
void checkTiffLayers(const ConvertSource& source);

// Writes the source as a TIFF into the file open gives (messages call it
// name): the file's tile size, the georeference as GeoTIFF tags. Where the
// TIFF's tiles are the file's, each TIFF tile is interleaved straight from the
// layers' tiles; otherwise tile rows are assembled into lines. With read-ahead
// the tiles are announced ahead of their reads. A Failure naming the tile and
// layer when a read fails.
void writeTiffOutput(const ConvertSource& source, const ConvertSettings& settings,
                     const OpenOutput& open, const std::string& name);

}  // namespace fithost
