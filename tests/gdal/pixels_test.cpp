// Every pixel of every band through GDAL equals the writer's samples, for
// every pixel type and storage layout, with and without partial edge tiles,
// in complete and truncated files.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "gdal_support.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;

constexpr const char* kTypeNames[] = {"u1", "u8", "s8", "u16", "s16", "u32", "s32", "f32", "f64"};

struct Layout {
  const char* name;
  int32_t interleave;
  int32_t tileChannels;
};
constexpr Layout kLayouts[] = {{"BIP", 1, 1}, {"BIL", 2, 1}, {"BSQ1", 4, 1}, {"BSQ3", 4, 3}};

struct PixelCase {
  int32_t pixelType;
  Layout layout;
  bool edgeTiles;  // the image ends inside its last tile row and column
  bool truncated;  // the file stops part-way through its tiles
  std::string name() const {
    return std::string(kTypeNames[pixelType]) + "_" + layout.name + (edgeTiles ? "_edges" : "") +
           (truncated ? "_truncated" : "");
  }
};

// Names the case in test output instead of its bytes.
void PrintTo(const PixelCase& c, std::ostream* out) { *out << c.name(); }

std::vector<PixelCase> allCases() {
  std::vector<PixelCase> cases;
  for (int32_t type = 0; type < 9; ++type)
    for (const Layout& layout : kLayouts)
      for (bool edges : {false, true})
        for (bool truncated : {false, true}) cases.push_back({type, layout, edges, truncated});
  return cases;
}

FitSpec specOf(const PixelCase& c) {
  FitSpec s;
  s.pixelType = c.pixelType;
  s.interleave = c.layout.interleave;
  s.tileChannels = c.layout.tileChannels;
  s.channels = 3;
  s.colourModel = 11;  // numbered names: every band a channel of its own
  s.width = c.edgeTiles ? 21 : 16;
  s.height = c.edgeTiles ? 13 : 16;
  s.tileWidth = 8;
  s.tileHeight = 8;
  if (c.truncated) {
    s.tilesPresent = fittest::storedTileCount(s) / 2;
    s.extraBytes = 5;  // a torn tile reads as zeros like a missing one
  }
  return s;
}

class PixelsTest : public testing::TestWithParam<PixelCase> {};

TEST_P(PixelsTest, EveryBandEqualsTheWrittenSamples) {
  const FitSpec fitSpec = specOf(GetParam());
  fittest::TempDir dir;
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  // The tiles a truncated file lacks read as zeros only when the user allows it.
  const std::vector<std::string> options = {GetParam().truncated ? "ALLOW_MISSING=YES" : ""};
  const auto dataset = openFit(fitgdaltest::writeImage(dir, "case.fit", image), options);
  ASSERT_TRUE(dataset) << CPLGetLastErrorMsg();
  ASSERT_EQ(GDALGetRasterXSize(dataset.get()), fitSpec.width);
  ASSERT_EQ(GDALGetRasterYSize(dataset.get()), fitSpec.height);
  ASSERT_EQ(GDALGetRasterCount(dataset.get()), fitSpec.channels);
  for (int k = 0; k < fitSpec.channels; ++k) {
    SCOPED_TRACE("band " + std::to_string(k + 1));
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), k + 1);
    ASSERT_EQ(GDALGetRasterDataType(band), fitgdaltest::gdalTypeOf(fitSpec.pixelType));
    int blockWidth = 0, blockHeight = 0;
    GDALGetBlockSize(band, &blockWidth, &blockHeight);
    ASSERT_EQ(blockWidth, fitSpec.tileWidth);
    ASSERT_EQ(blockHeight, fitSpec.tileHeight);
    EXPECT_EQ(fitgdaltest::readBand(dataset.get(), k + 1), fitgdaltest::expectedBand(image, k));
    // A block is the whole tile, padding past the image's edge included.
    for (int r = 0; r * fitSpec.tileHeight < fitSpec.height; ++r)
      for (int c = 0; c * fitSpec.tileWidth < fitSpec.width; ++c) {
        const std::vector<uint8_t> expected = fittest::expectedBlock(image, k, r, c);
        std::vector<uint8_t> block(expected.size(), 0xA5);
        ASSERT_EQ(GDALReadBlock(band, c, r, block.data()), CE_None);
        EXPECT_EQ(block, expected) << "tile (" << r << ", " << c << ")";
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PixelsTest, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<PixelCase>& info) {
                           return info.param.name();
                         });

// u1 and s8 read as Byte; their band metadata tells them from u8.
TEST(PixelTypes, NarrowTypesCarryTheirMarks) {
  fittest::TempDir dir;
  for (int32_t type = 0; type < 9; ++type) {
    SCOPED_TRACE(kTypeNames[type]);
    FitSpec fitSpec;
    fitSpec.pixelType = type;
    const auto dataset = openFit(fitgdaltest::writeImage(
        dir, std::string(kTypeNames[type]) + ".fit", fittest::makeImage(fitSpec)));
    ASSERT_TRUE(dataset);
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
    EXPECT_STREQ(GDALGetMetadataItem(band, "NBITS", "IMAGE_STRUCTURE"), type == 0 ? "1" : nullptr);
    EXPECT_STREQ(GDALGetMetadataItem(band, "PIXELTYPE", "IMAGE_STRUCTURE"),
                 type == 2 ? "SIGNEDBYTE" : nullptr);
  }
}

}  // namespace
