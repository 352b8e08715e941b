// What a TIFF keeps of a FIT file beyond its samples: the georeference as
// GeoTIFF tags (through libgeotiff) and the layer names as band descriptions
// in the GDAL_METADATA tag.
#pragma once

#include <tiffio.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common/map_to_pixel.h"
#include "output/crs.h"

namespace fithost {

using fit::host::GeoTransform;

// How the georeference is written.
enum class GeoForm { kTiepointAndScale, kTransformation };

// Tiepoint and pixel scale where the axes align and the picture runs down
// map y (the form every GIS reader takes as it is), else a transformation.
GeoForm geoFormOf(const GeoTransform& geoTransform);

// Registers the GeoTIFF and GDAL_METADATA tags with libtiff; call before the
// opening of a file that gets them.
void registerTiffTags();
// Writes the georeference into tif: the placement as the form's tags,
// counted from pixel corners (PixelIsArea), and the coordinate system as
// GeoKeys (libgeotiff must be loaded then). Without a coordinate system no
// key directory is written: one holding nothing but the raster type would
// claim an unnamed one. False when libtiff or libgeotiff refuses.
bool writeGeoreference(TIFF* tif, const std::optional<GeoTransform>& placement,
                       const std::optional<GeoCrs>& crs);
// The GDAL_METADATA XML that gives band i (0-based) the description names[i].
std::string bandDescriptionsXml(const std::vector<std::string>& names);
// Writes bandDescriptionsXml(names) into tif; false when libtiff refuses.
bool writeBandDescriptions(TIFF* tif, const std::vector<std::string>& names);

}  // namespace fithost
