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

// Pixel index to map: x = a[0] i + a[1] j + a[2], y = a[3] i + a[4] j + a[5].
using fit::host::PixelToMap;

// How the georeference is written.
enum class GeoForm { kTiepointAndScale, kTransformation };

// The inverse of the map-to-pixel coefficients, whole pixel indices on pixel
// centres; a Failure when they cannot be inverted.
PixelToMap pixelToMapOf(const fit::host::MapToPixel& mapToPixel);
// Tiepoint and pixel scale where the axes align and the picture runs down
// map y (the form every GIS reader takes as it is), else a transformation.
GeoForm geoFormOf(const PixelToMap& pixelToMap);

// Registers the GeoTIFF and GDAL_METADATA tags with libtiff; call before the
// TIFFOpen of a file that gets them.
void registerTiffTags();
// Writes the georeference of pixelToMap into tif: the form's tags and a key
// directory holding only GTRasterTypeGeoKey = RasterPixelIsPoint, as pixel
// index (i, j) is the map point of that pixel's centre. False when libtiff
// or libgeotiff refuses.
bool writeGeoreference(TIFF* tif, const PixelToMap& pixelToMap);
// The GDAL_METADATA XML that gives band i (0-based) the description names[i].
std::string bandDescriptionsXml(const std::vector<std::string>& names);
// Writes bandDescriptionsXml(names) into tif; false when libtiff refuses.
bool writeBandDescriptions(TIFF* tif, const std::vector<std::string>& names);

}  // namespace fithost
