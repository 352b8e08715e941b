// Metadata items that describe how a FIT file stores its image: INTERLEAVE
// (domain IMAGE_STRUCTURE), FIT_COLOR_MODEL and FIT_COORDINATE_SPACE (the
// default domain). They come from the format library's reading of the header,
// not from the plug-in's exports.
#pragma once

#include <string>
#include <vector>

namespace fitgdal {

// One metadata item; an empty domain is GDAL's default domain.
struct MetadataItem {
  std::string domain;
  std::string name;
  std::string value;
};

// The layout items of the FIT file at path; empty when they cannot be told.
std::vector<MetadataItem> layoutMetadata(const std::string& path);

}  // namespace fitgdal
