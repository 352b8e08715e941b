// The upright view of a FIT file: its stored pixels turned and mirrored so
// that the raster is north-up (positive pixel width, negative pixel height, no
// rotation) while every pixel keeps its map position. Pure arithmetic, no GDAL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace fitgdal {

// GDAL's order: x = g[0] + P g[1] + L g[2], y = g[3] + P g[4] + L g[5], where
// (P, L) count from the outer corner of the first pixel.
using GeoTransform = std::array<double, 6>;

// How view pixels come from stored ones: view columns run along stored rows
// (transposed) or along stored columns, each axis possibly reversed.
struct Turn {
  bool transposed = false;  // view column X follows the stored row
  bool reverseX = false;    // view X runs against its stored axis
  bool reverseY = false;    // view Y runs against its stored axis
  int32_t storedWidth = 0;  // stored image size
  int32_t storedHeight = 0;
  GeoTransform view{};  // the view's north-up geotransform

  // True when the view is the file as stored.
  bool identity() const { return !transposed && !reverseX && !reverseY; }
  int32_t viewWidth() const { return transposed ? storedHeight : storedWidth; }
  int32_t viewHeight() const { return transposed ? storedWidth : storedHeight; }
  // The stored column and row of view pixel (x, y).
  void storedOf(int64_t x, int64_t y, int64_t* column, int64_t* row) const;
};

// The turn that makes a stored raster with geotransform stored north-up;
// nullopt when the transform is rotated or sheared, so no turn gives north-up.
std::optional<Turn> uprightTurn(const GeoTransform& stored, int32_t width, int32_t height);

}  // namespace fitgdal
