// GDAL-side helpers of the driver tests: datasets opened through LIBFIT
// alone, and what the writer's image looks like as a GDAL band.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gdal.h"
#include "support/fit_writer.h"

namespace fitgdaltest {

struct DatasetCloser {
  void operator()(GDALDatasetH dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// Opens path read-only with the LIBFIT driver and no other, with open options
// such as "READ_AHEAD=YES"; null when GDAL refuses.
Dataset openFit(const std::string& path, const std::vector<std::string>& options = {});
// Opens path for update with the LIBFIT driver alone; null when GDAL refuses.
Dataset openFitForUpdate(const std::string& path, const std::vector<std::string>& options = {});
// Writes the samples of channel k of image inside the window (x, y, width,
// height) into band, as doubles that GDAL converts to the band's type.
CPLErr writeWindow(GDALRasterBandH band, const fittest::FitImage& image, int k, int x, int y,
                   int width, int height);
// The image a FIT file holds, decoded by the format alone; fails the test
// when it cannot be decoded.
fittest::FitImage decodedFile(const std::string& path);
// Writes the image as a file called name in dir and returns its path.
std::string writeImage(const fittest::TempDir& dir, const std::string& name,
                       const fittest::FitImage& image);
// Every pixel of band (1-based) read with one GDALRasterIO, in the band's own type.
std::vector<uint8_t> readBand(GDALDatasetH dataset, int band);
// The pixels band k of image must give: the writer's blocks cropped to the image.
std::vector<uint8_t> expectedBand(const fittest::FitImage& image, int k);
// The GDAL type a FIT pixel-type index reads as.
GDALDataType gdalTypeOf(int32_t pixelType);

// Collects the warnings GDAL reports while it lives, and keeps every report
// from the console.
class Warnings {
 public:
  Warnings();
  ~Warnings();
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::vector<std::string> messages_;
};

}  // namespace fitgdaltest
