// The LIBFIT driver's creation options, read in one place for every way a
// FIT file is made through GDAL: the new file's layout from the raster's
// size, data type and band colours, and the options GDAL passes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "format/writer.h"
#include "gdal_priv.h"

namespace fitgdal {

// The creation options the driver takes, as GDAL lists them.
extern const char* const kCreationOptions;
// The GDAL data types the driver writes.
extern const char* const kCreationDataTypes;

// What a new file is made from.
struct NewRaster {
  int width = 0;
  int height = 0;
  int bands = 0;
  GDALDataType type = GDT_Unknown;
  // Each band's colour, GCI_Undefined where none is known.
  std::vector<GDALColorInterp> colours;
  // The first band's IMAGE_STRUCTURE items NBITS and PIXELTYPE; empty when absent.
  std::string nbits;
  std::string pixelType;
};

// The raster of a source dataset, a band's colour taken from its description
// when it has no interpretation; nullopt after a CPLError when its bands
// differ in data type.
std::optional<NewRaster> newRasterOf(GDALDataset* source);

// The new file's request from the raster and the creation options; nullopt
// after a CPLError naming the option at fault. Unless asked, the colour
// model follows the bands' colours (grey, RGB, BGR) or their count, and the
// tiles are the writer's defaults, cut to the image.
std::optional<fit::WriteRequest> creationRequest(const NewRaster& raster, char** options);

// For each stored channel of colour model `model`, the band (from 0) it
// holds: the band of that channel's colour when every channel's colour is
// among the bands' (RGB bands stored as BGR keep their colours), else the
// bands in order.
std::vector<int> storedBands(int32_t model, const std::vector<GDALColorInterp>& colours);

}  // namespace fitgdal
