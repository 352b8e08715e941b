// The LIBFIT driver's CreateCopy: a GDAL dataset written as a FIT file by the
// format library's streaming writer, one source tile row at a time, beside
// its target and renamed over it once complete. What FIT cannot hold goes to
// the PAM sidecar, so the copy reads back placed.
#pragma once

#include <string_view>

#include "gdal_priv.h"

namespace fitgdal {

// GDAL's CreateCopy: the written file opened read-only, or null after a
// CPLError saying why; nothing is left at path then.
GDALDataset* CreateCopy(const char* path, GDALDataset* source, int strict, char** options,
                        GDALProgressFunc progress, void* progressData);

}  // namespace fitgdal
