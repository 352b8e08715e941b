// How a stored image turns into the picture a map shows (x to the right, y
// up), read off the map-to-pixel transform itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace fithost {

// Where a stored pixel lands in the upright picture: column u = uCol * col +
// uRow * row + u0, row v = vCol * col + vRow * row + v0. The four factors
// are -1, 0 or 1 and form a flip, a turn or both.
struct Orientation {
  int64_t width = 0;  // of the upright picture
  int64_t height = 0;
  int uCol = 1, uRow = 0;
  int vCol = 0, vRow = 1;
  int64_t u0 = 0, v0 = 0;
  // True when a stored row becomes a picture column (width and height swap).
  bool quarterTurn() const { return uCol == 0; }
  // True when the picture's rows come from the stored rows in reverse order.
  bool rowsReversed() const { return vRow < 0; }
};

// The orientation that keeps the stored rows as they are.
Orientation storedOrientation(int64_t width, int64_t height);
// The orientation that draws the width x height stored image upright by the
// six map-to-pixel coefficients; nullopt when they are no flip or quarter
// turn (of any scale along each axis).
std::optional<Orientation> mapOrientation(const std::array<double, 6>& mapToPixel, int64_t width,
                                          int64_t height);
// How the stored image lies against the map, in words ("stored upside down").
std::string orientationWords(const Orientation& o);

}  // namespace fithost
