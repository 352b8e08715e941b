// Update mode: a FIT file opened with GA_Update has its pixels written in
// place, its header, layout, tile size, colour model and coordinate space
// kept, when its colour model stores the pixels themselves.
#pragma once

#include "reading/dataset.h"

namespace fitgdal {

// Gives a dataset opened for update the writer of its pixels, or the reason
// its pixel writes are refused: a model whose pixels are computed from the
// stored channels, the upright view, a file the user may not write.
void attachUpdateWriter(FitDataset& dataset);

}  // namespace fitgdal
