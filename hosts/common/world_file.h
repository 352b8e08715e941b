// World files: the six-line text beside an image that places it on the map,
// found and read the way GDAL finds and reads them, so that every host
// places a file by the same one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/map_to_pixel.h"

namespace fit::host {

// A world file found beside an image, and the placement it gives.
struct WorldFile {
  std::string path;
  GeoTransform geoTransform;
};

// The extensions of the world files of path, in the order they are tried:
// the extension's first and last letters and a "w" (".ftw" for ".fit"), the
// extension and a "w" (".fitw"), then "wld". Lower case; a path without an
// extension of two letters or more has "wld" alone.
std::vector<std::string> worldFileExtensions(const std::string& path);

// The placement a world file's text gives: its first six lines that are not
// blank, each one number (x and y pixel size and rotation, then the centre
// of the first pixel), with the centre moved to the pixel's outer corner.
// nullopt when the text is not that, or when the numbers place no area.
std::optional<GeoTransform> parseWorldFile(std::string_view text);

// The first world file beside path that gives a placement: for each
// extension in turn, the name in lower case, or in upper case when no
// lower-case one exists. nullopt when none does.
std::optional<WorldFile> findWorldFile(const std::string& path);

}  // namespace fit::host
