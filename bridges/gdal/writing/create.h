// The LIBFIT driver's Create: a new FIT file whose blocks GDAL writes in any
// order, written as a locked temporary beside its path, every tile there
// from the start as zeros, and renamed over the path when the dataset closes.
#pragma once

#include "gdal_priv.h"

namespace fitgdal {

// GDAL's Create: the new dataset, open for update, or null after a CPLError
// saying why; a file at path stays as it was until the dataset closes.
GDALDataset* Create(const char* path, int width, int height, int bands, GDALDataType type,
                    char** options);

}  // namespace fitgdal
