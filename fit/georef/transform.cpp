#include "georef/transform.h"

namespace fit {

bool transformCoefficients(int32_t space, int32_t width, int32_t height, Coefficients* out) {
  // The last column and row, taken as integers first (1 - 1 is 0 even for huge sizes).
  const auto w = static_cast<double>(static_cast<int64_t>(width) - 1);
  const auto h = static_cast<double>(static_cast<int64_t>(height) - 1);
  // Where the first stored pixel lies and whether stored rows run along map x
  // (spaces 1-4) or map y (5-8); the image always covers x >= 0, y <= 0.
  switch (space) {
    case 1:
      *out = {1, 0, 0, 0, -1, 0};
      return true;
    case 2:
      *out = {-1, 0, w, 0, -1, 0};
      return true;
    case 3:
      *out = {-1, 0, w, 0, 1, h};
      return true;
    case 4:
      *out = {1, 0, 0, 0, 1, h};
      return true;
    case 5:
      *out = {0, 1, w, 1, 0, 0};
      return true;
    case 6:
      *out = {0, -1, 0, 1, 0, 0};
      return true;
    case 7:
      *out = {0, -1, 0, -1, 0, h};
      return true;
    case 8:
      *out = {0, 1, w, -1, 0, h};
      return true;
    default:
      return false;
  }
}

}  // namespace fit
