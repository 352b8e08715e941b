// The map-to-pixel transform that a file's coordinate space implies.
#pragma once

#include <array>
#include <cstdint>

namespace fit {

// Coefficients c0..c5 of column = c0 x + c1 y + c2, row = c3 x + c4 y + c5.
using Coefficients = std::array<double, 6>;

// The coefficients of coordinate space 1..8 for an image of width x height;
// false for any other space.
bool transformCoefficients(int32_t space, int32_t width, int32_t height, Coefficients* out);

}  // namespace fit
