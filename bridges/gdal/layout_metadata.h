// What a FIT file's header says, read by the format library, and the metadata
// items it gives: INTERLEAVE in IMAGE_STRUCTURE, and in the "FIT" domain what
// only FIT knows, each code with its name. Nothing goes to the default domain,
// whose items gdal_translate copies into files where they would not apply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "format/geometry.h"
#include "format/layout.h"

namespace fitgdal {

// The metadata domain of what only FIT knows.
inline constexpr const char* kFitDomain = "FIT";

// One metadata item; an empty domain is GDAL's default domain.
struct MetadataItem {
  std::string domain;
  std::string name;
  std::string value;
};

// A file's header layout and the tiles the file holds.
struct FileFacts {
  fit::FitLayout layout;
  fit::TileCount tiles;
};

// The facts of the FIT file at path; nullopt when its header cannot be read or is refused.
std::optional<FileFacts> fileFactsOf(const std::string& path);
// The layout items of a file: INTERLEAVE, COLOR_MODEL, COORDINATE_SPACE,
// TILE_CHANNELS and TILES_PRESENT.
std::vector<MetadataItem> layoutMetadata(const FileFacts& facts);
// "N of M tiles are missing from path", or empty when the file holds them all.
std::string missingTilesMessage(const FileFacts& facts, const std::string& path);

}  // namespace fitgdal
