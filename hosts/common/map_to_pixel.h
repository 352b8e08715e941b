// The plug-in's map-to-pixel transform as a host reads it: the six
// coefficients held by the encoded designs, and their inverse.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace fit::host {

// column = c[0] x + c[1] y + c[2], row = c[3] x + c[4] y + c[5], where column
// and row index pixels, so whole numbers fall on pixel centres.
using MapToPixel = std::array<double, 6>;
// x = a[0] column + a[1] row + a[2], y = a[3] column + a[4] row + a[5].
using PixelToMap = std::array<double, 6>;
// GDAL's geotransform: x = g[0] + g[1] column + g[2] row, y = g[3] + g[4]
// column + g[5] row, with column and row counted from the outer corner of
// the first pixel, as GIS readers and world files (after their half-pixel
// shift) take it.
using GeoTransform = std::array<double, 6>;

// The affine coefficients held by one encoded design dictionary (the host's
// JSON text, {"designs": [{"kind", "name", "values"}]}); nullopt when it
// holds none.
std::optional<MapToPixel> coefficientsFromDesign(const std::string& encoded);
// The first coefficients found among the encoded designs.
std::optional<MapToPixel> coefficientsFromDesigns(const std::vector<std::string>& encoded);

// The inverse of m for pixel coordinates whose first pixel starts at
// firstPixel on m's pixel axes: 0 keeps whole numbers on pixel centres, -0.5
// counts from the outer corner of the first pixel. nullopt when m cannot be
// inverted.
std::optional<PixelToMap> invertMapToPixel(const MapToPixel& m, double firstPixel = 0);

// The geotransform that places the pixels where m says; nullopt when m
// cannot be inverted.
std::optional<GeoTransform> geoTransformOf(const MapToPixel& m);
// The map-to-pixel coefficients of g, whole numbers on pixel centres; nullopt
// when g cannot be inverted.
std::optional<MapToPixel> mapToPixelOf(const GeoTransform& g);

}  // namespace fit::host
