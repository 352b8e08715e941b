// Smallest and largest sample of one decoded tile.
#pragma once

#include <cstdint>

#include "format/layout.h"

namespace fit {

// Scans the tile (cut at the image edges for tile (r, c)) in the layout's host
// pixel type and writes the smallest and largest sample as doubles.
void tileValueRange(const FitLayout& layout, int32_t r, int32_t c, const void* tile,
                    double* minimum, double* maximum);

}  // namespace fit
