#include "reading/upright.h"

#include <algorithm>
#include <cmath>

namespace fitgdal {

void Turn::storedOf(int64_t x, int64_t y, int64_t* column, int64_t* row) const {
  // Along X the view walks the stored axis of length viewWidth(), along Y that of viewHeight().
  const int64_t alongX = reverseX ? viewWidth() - 1 - x : x;
  const int64_t alongY = reverseY ? viewHeight() - 1 - y : y;
  *column = transposed ? alongY : alongX;
  *row = transposed ? alongX : alongY;
}

std::optional<Turn> uprightTurn(const GeoTransform& stored, int32_t width, int32_t height) {
  const GeoTransform& g = stored;
  Turn turn;
  turn.storedWidth = width;
  turn.storedHeight = height;
  double pixelWidth = 0, pixelHeight = 0;
  if (g[2] == 0 && g[4] == 0 && g[1] != 0 && g[5] != 0) {
    // Stored columns run along map x, stored rows along map y.
    turn.reverseX = g[1] < 0;
    turn.reverseY = g[5] > 0;
    pixelWidth = std::fabs(g[1]);
    pixelHeight = std::fabs(g[5]);
  } else if (g[1] == 0 && g[5] == 0 && g[2] != 0 && g[4] != 0) {
    // Stored rows run along map x, stored columns along map y.
    turn.transposed = true;
    turn.reverseX = g[2] < 0;
    turn.reverseY = g[4] > 0;
    pixelWidth = std::fabs(g[2]);
    pixelHeight = std::fabs(g[4]);
  } else {
    return std::nullopt;
  }
  // The view's upper left corner is the stored raster's corner furthest west and north.
  double west = g[0], north = g[3];
  for (const double column : {0.0, static_cast<double>(width)})
    for (const double row : {0.0, static_cast<double>(height)}) {
      west = std::min(west, g[0] + column * g[1] + row * g[2]);
      north = std::max(north, g[3] + column * g[4] + row * g[5]);
    }
  turn.view = GeoTransform{west, pixelWidth, 0, north, 0, -pixelHeight};
  return turn;
}

}  // namespace fitgdal
