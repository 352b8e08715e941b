// The metadata items a FIT file's header gives, as the host library reads
// it: INTERLEAVE in IMAGE_STRUCTURE, and in the "FIT" domain what only FIT
// knows, each code with its name. Nothing goes to the default domain, whose
// items gdal_translate copies into files where they would not apply.
#pragma once

#include <string>
#include <vector>

#include "common/file_layout.h"

namespace fitgdal {

// The metadata domain of what only FIT knows.
inline constexpr const char* kFitDomain = "FIT";

// One metadata item of a named domain.
struct MetadataItem {
  std::string domain;
  std::string name;
  std::string value;
};

// The layout items of a file: INTERLEAVE, COLOR_MODEL, COORDINATE_SPACE,
// TILE_CHANNELS and TILES_PRESENT.
std::vector<MetadataItem> layoutMetadata(const fit::host::FileLayout& file);
// "N of M tiles are missing from path", or empty when the file holds them all.
std::string missingTilesMessage(const fit::host::FileLayout& file, const std::string& path);

}  // namespace fitgdal
