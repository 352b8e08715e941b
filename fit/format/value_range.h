// Smallest and largest sample of one decoded tile.
#pragma once

#include <cstdint>

#include "file/fit_file.h"

namespace fit {

// Scans the tile (cut at the image edges for tile (r, c)) in the file's host
// pixel type and writes the smallest and largest sample as doubles.
void tileValueRange(const FitFile* file, int32_t r, int32_t c, const void* tile, double* minimum,
                    double* maximum);

}  // namespace fit
