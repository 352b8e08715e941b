// The plug-in's map-to-pixel transform as GDAL wants it: the six
// coefficients read back from the host's encoded designs, and the inverse
// transform from GDAL's pixel corners to map coordinates.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace fitgdal {

// column = c[0] x + c[1] y + c[2], row = c[3] x + c[4] y + c[5], where column
// and row index pixels, so whole numbers fall on pixel centres.
using MapToPixel = std::array<double, 6>;
// GDAL's order: x = g[0] + P g[1] + L g[2], y = g[3] + P g[4] + L g[5], where
// (P, L) count from the outer corner of the first pixel.
using GeoTransform = std::array<double, 6>;

// The affine coefficients held by one encoded design dictionary (the host's
// JSON text); nullopt when it holds none.
std::optional<MapToPixel> coefficientsFromDesign(const std::string& encoded);
// The first coefficients found among the encoded designs.
std::optional<MapToPixel> coefficientsFromDesigns(const std::vector<std::string>& encoded);
// The inverse of m, moved by half a pixel from centres to corners; nullopt
// when m cannot be inverted.
std::optional<GeoTransform> geoTransformFrom(const MapToPixel& m);

}  // namespace fitgdal
