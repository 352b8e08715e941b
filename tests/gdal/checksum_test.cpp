// Block reads in any order give the image that one whole read gives, with the
// plug-in's read-ahead off and on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "gdal_alg.h"
#include "gdal_support.h"

namespace {

using fitgdaltest::openFit;

// The band's blocks read one by one in a shuffled order, then put together
// into a MEM dataset; the checksum of its band.
int shuffledChecksum(GDALDatasetH dataset, int bandNumber, bool advise, unsigned seed) {
  GDALRasterBandH band = GDALGetRasterBand(dataset, bandNumber);
  const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
  const GDALDataType type = GDALGetRasterDataType(band);
  const int bytes = GDALGetDataTypeSizeBytes(type);
  int blockWidth = 0, blockHeight = 0;
  GDALGetBlockSize(band, &blockWidth, &blockHeight);
  std::vector<std::pair<int, int>> blocks;
  for (int r = 0; r * blockHeight < height; ++r)
    for (int c = 0; c * blockWidth < width; ++c) blocks.emplace_back(r, c);
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(seed));
  // Announce a corner, then the whole band in its place, both before any block
  // is read, so reads meet tiles pending, decoding and done.
  if (advise) {
    EXPECT_EQ(GDALRasterAdviseRead(band, 0, 0, width / 2, height / 2, width / 2, height / 2, type,
                                   nullptr),
              CE_None);
    EXPECT_EQ(GDALRasterAdviseRead(band, 0, 0, width, height, width, height, type, nullptr),
              CE_None);
  }

  GDALDatasetH memory = GDALCreate(GDALGetDriverByName("MEM"), "", width, height, 1, type, nullptr);
  GDALRasterBandH target = GDALGetRasterBand(memory, 1);
  std::vector<uint8_t> block(size_t{1} * blockWidth * blockHeight * bytes);
  for (const auto& [r, c] : blocks) {
    EXPECT_EQ(GDALReadBlock(band, c, r, block.data()), CE_None);
    const int x0 = c * blockWidth, y0 = r * blockHeight;
    const int columns = std::min(blockWidth, width - x0), rows = std::min(blockHeight, height - y0);
    EXPECT_EQ(GDALRasterIO(target, GF_Write, x0, y0, columns, rows, block.data(), columns, rows,
                           type, 0, blockWidth * bytes),
              CE_None);
  }
  const int checksum = GDALChecksumImage(target, 0, 0, width, height);
  GDALClose(memory);
  return checksum;
}

class ChecksumTest : public testing::TestWithParam<bool> {};

TEST_P(ChecksumTest, ShuffledBlocksGiveTheWholeReadsChecksum) {
  const bool readAhead = GetParam();
  const std::vector<std::string> options = {readAhead ? "READ_AHEAD=YES" : "READ_AHEAD=NO"};
  fittest::FitSpec fitSpec;
  fitSpec.pixelType = 3;  // u16
  fitSpec.channels = 3;
  fitSpec.interleave = 1;
  fitSpec.colourModel = 3;
  fitSpec.width = 301;
  fitSpec.height = 203;
  fitSpec.tileWidth = 32;
  fitSpec.tileHeight = 24;
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(dir, "sum.fit", fittest::makeImage(fitSpec));
  const auto whole = openFit(path, options);
  ASSERT_TRUE(whole);
  for (int k = 1; k <= fitSpec.channels; ++k) {
    SCOPED_TRACE("band " + std::to_string(k));
    const int expected =
        GDALChecksumImage(GDALGetRasterBand(whole.get(), k), 0, 0, fitSpec.width, fitSpec.height);
    // A dataset of its own, so that no block comes from the first one's cache.
    const auto blocks = openFit(path, options);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(shuffledChecksum(blocks.get(), k, readAhead, 17u + k), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(ReadAhead, ChecksumTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

}  // namespace
