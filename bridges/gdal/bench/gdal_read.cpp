// gdal_read FILE [OPTION=VALUE...]: reads every band of FILE, opened with
// the given open options, through GDAL one block row at a time, as `fithost
// read` reads every layer, and prints the same XXH64 of each band's image
// area, so the two can be timed and compared side by side.
#include <xxhash.h>

#include <cstdio>
#include <vector>

#include "gdal.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gdal_read FILE [OPTION=VALUE...]\n");
    return 2;
  }
  GDALAllRegister();
  GDALDatasetH dataset =
      GDALOpenEx(argv[1], GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, argv + 2, nullptr);
  if (!dataset) return 1;
  const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
  int status = 0;
  for (int k = 1; k <= GDALGetRasterCount(dataset) && status == 0; ++k) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, k);
    const GDALDataType type = GDALGetRasterDataType(band);
    const int bytes = GDALGetDataTypeSizeBytes(type);
    int blockWidth = 0, blockHeight = 0;
    GDALGetBlockSize(band, &blockWidth, &blockHeight);
    std::vector<unsigned char> row(size_t{1} * width * blockHeight * bytes);
    XXH64_state_t* state = XXH64_createState();
    XXH64_reset(state, 0);
    for (int y = 0; y < height; y += blockHeight) {
      const int rows = std::min(blockHeight, height - y);
      if (GDALRasterIO(band, GF_Read, 0, y, width, rows, row.data(), width, rows, type, 0, 0) !=
          CE_None) {
        status = 1;
        break;
      }
      XXH64_update(state, row.data(), size_t{1} * width * rows * bytes);
      // Each tile row is read once; its cached blocks are of no more use.
      GDALFlushRasterCache(band);
    }
    std::printf("band %d %016llx\n", k, static_cast<unsigned long long>(XXH64_digest(state)));
    XXH64_freeState(state);
  }
  GDALClose(dataset);
  return status;
}
