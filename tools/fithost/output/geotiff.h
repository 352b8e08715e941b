// What a TIFF keeps of a FIT file beyond its samples: the georeference as
// GeoTIFF tags (through libgeotiff) and the layer names as band descriptions
// in the GDAL_METADATA tag.
#pragma once

#include <tiffio.h>

#include <array>
#include <string>
#include <vector>

#include "common/map_to_pixel.h"

namespace fithost {

using fit::host::GeoTransform;

// How the georeference is written.
enum class GeoForm { kTiepointAndScale, kTransformation };

// Tiepoint and pixel scale where the axes align and the picture runs down
// map y (the form every GIS reader takes as it is), else a transformation.
GeoForm geoFormOf(const GeoTransform& geoTransform);

// Registers the GeoTIFF and GDAL_METADATA tags with libtiff; call before the
// TIFFOpen of a file that gets them.
void registerTiffTags();
// Writes the placement of geoTransform into tif as the form's tags, counted
// from pixel corners as GeoTIFF's default raster type (PixelIsArea) says. No
// key directory is written: one holding nothing but the raster type would
// claim an unnamed coordinate system. False when libtiff refuses.
bool writeGeoreference(TIFF* tif, const GeoTransform& geoTransform);
// The GDAL_METADATA XML that gives band i (0-based) the description names[i].
std::string bandDescriptionsXml(const std::vector<std::string>& names);
// Writes bandDescriptionsXml(names) into tif; false when libtiff refuses.
bool writeBandDescriptions(TIFF* tif, const std::vector<std::string>& names);

}  // namespace fithost
