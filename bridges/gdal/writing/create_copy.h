// The LIBFIT driver's CreateCopy: a GDAL dataset written as a FIT file by the
// format library's streaming writer, one source tile row at a time, beside
// its target and renamed over it once complete. What FIT cannot hold goes to
// the PAM sidecar, so the copy reads back placed.
#pragma once

#include <optional>
#include <string>

#include "format/writer.h"
#include "gdal_priv.h"

namespace fitgdal {

// The creation options CreateCopy takes, as GDAL lists them.
extern const char* const kCreationOptions;
// The GDAL data types CreateCopy writes.
extern const char* const kCreationDataTypes;
// A new file's bands as its creation sees them.
struct NewBands {
  int64_t width;
  int64_t height;
  int64_t count;
  GDALDataType type;
  std::string nbits;      // the source's first band's IMAGE_STRUCTURE NBITS; empty for none
  std::string pixelType;  // and its PIXELTYPE
  int32_t colourModel;    // from the bands' colours; the writer's choice when kWriterDefault
};

// The file a creation of bands with these creation options asks for;
// nullopt after a CPLError for an option or a type FIT cannot take.
std::optional<fit::WriteRequest> creationRequest(const NewBands& bands, char** options);

// GDAL's CreateCopy: the written file opened read-only, or null after a
// CPLError saying why; nothing is left at path then.
GDALDataset* CreateCopy(const char* path, GDALDataset* source, int strict, char** options,
                        GDALProgressFunc progress, void* progressData);

}  // namespace fitgdal
