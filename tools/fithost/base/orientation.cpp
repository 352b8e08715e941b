#include "base/orientation.h"

#include <algorithm>
#include <cmath>

namespace fithost {
namespace {

int signOf(double c) { return c > 0 ? 1 : c < 0 ? -1 : 0; }

// The smallest of a col + b row over the corners of a width x height image.
int64_t lowestOverCorners(int a, int b, int64_t width, int64_t height) {
  int64_t low = 0;
  for (int64_t col : {int64_t{0}, width - 1})
    for (int64_t row : {int64_t{0}, height - 1}) low = std::min(low, a * col + b * row);
  return low;
}

}  // namespace

Orientation storedOrientation(int64_t width, int64_t height) {
  Orientation o;
  o.width = width;
  o.height = height;
  return o;
}

std::optional<Orientation> mapOrientation(const std::array<double, 6>& mapToPixel, int64_t width,
                                          int64_t height) {
  const std::array<double, 6>& c = mapToPixel;
  const bool aligned = c[1] == 0 && c[3] == 0 && c[0] != 0 && c[4] != 0;
  const bool turned = c[0] == 0 && c[4] == 0 && c[1] != 0 && c[3] != 0;
  if (!aligned && !turned) return std::nullopt;
  // The picture shows a pixel per stored pixel, whatever the map units: only
  // the signs matter. A flip or turn is its own transpose's inverse: map
  // x = c0 col' + c3 row', y = c1 col' + c4 row'. The picture runs along +x
  // and down -y.
  Orientation o;
  o.uCol = signOf(c[0]);
  o.uRow = signOf(c[3]);
  o.vCol = -signOf(c[1]);
  o.vRow = -signOf(c[4]);
  o.u0 = -lowestOverCorners(o.uCol, o.uRow, width, height);
  o.v0 = -lowestOverCorners(o.vCol, o.vRow, width, height);
  o.width = turned ? height : width;
  o.height = turned ? width : height;
  return o;
}

std::string orientationWords(const Orientation& o) {
  if (!o.quarterTurn()) {
    if (o.uCol > 0 && o.vRow > 0) return "stored upright (x to the right, y up)";
    if (o.uCol < 0 && o.vRow > 0) return "stored mirrored left to right";
    if (o.uCol > 0) return "stored upside down";
    return "stored rotated a half turn";
  }
  // The stored top-left pixel lands at a corner of the picture; which one
  // names the turn.
  if (o.uRow > 0 && o.vCol < 0) return "stored rotated a quarter turn clockwise";
  if (o.uRow < 0 && o.vCol > 0) return "stored rotated a quarter turn anticlockwise";
  if (o.uRow > 0) return "stored transposed (mirrored across the main diagonal)";
  return "stored mirrored across the other diagonal";
}

}  // namespace fithost
