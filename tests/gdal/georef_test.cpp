// What the file knows besides its pixels: the geotransform, band names and
// colours, and the header's minimum and maximum.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "common/map_to_pixel.h"
#include "cpl_string.h"
#include "gdal_support.h"
#include "kCommon.h"
#include "loader/fit_loader.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;

// The plug-in's own map-to-pixel coefficients for the file, asked directly.
std::array<double, 6> pluginCoefficients(const std::string& path) {
  fit::loader::FitPlugin p;
  std::string error;
  EXPECT_TRUE(fit::loader::loadPlugin(FIT_PLUGIN_PATH, &p, &error)) << error;
  FitFile* file = p.FileOpen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  int32_t type = 0, width = 0, height = 0, zero = 0, tileWidth = 0, tileHeight = 0;
  FitLayer* layer = nullptr;
  p.LayerOpen(file, "", &type, &width, &height, &zero, &tileWidth, &tileHeight, &layer);
  char *projection = nullptr, *units = nullptr;
  int32_t count = 0;
  void **first = nullptr, **second = nullptr, *block = nullptr;
  char **encoded = nullptr, **names = nullptr;
  EXPECT_EQ(p.LayerMapToPixelTransformRead(layer, &projection, &units, &count, &first, &second,
                                           &block, &encoded, &names),
            0);
  std::vector<std::string> designs;
  for (int32_t i = 0; i < count; ++i) {
    designs.emplace_back(encoded[i]);
    for (void* entry :
         {first[i], second[i], static_cast<void*>(encoded[i]), static_cast<void*>(names[i])})
      kmsc_HeapFree(entry);
  }
  for (void* list :
       {static_cast<void*>(first), static_cast<void*>(second), block, static_cast<void*>(encoded),
        static_cast<void*>(names), static_cast<void*>(projection), static_cast<void*>(units)})
    kmsc_HeapFree(list);
  p.LayerClose(layer);
  p.FileClose(file);
  fit::loader::unloadPlugin(&p);
  const auto coefficients = fit::host::coefficientsFromDesigns(designs);
  EXPECT_TRUE(coefficients);
  return coefficients.value_or(std::array<double, 6>{});
}

class CoordinateSpaceTest : public testing::TestWithParam<int32_t> {};

// GDAL's transform takes the centre of pixel (i, j) to the map point that the
// plug-in's transform takes back to (i, j), for every pixel of a 5 x 3 image.
TEST_P(CoordinateSpaceTest, GeoTransformInvertsThePluginsTransform) {
  FitSpec fitSpec;
  fitSpec.width = 5;
  fitSpec.height = 3;
  fitSpec.coordinateSpace = GetParam();
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(dir, "space.fit", fittest::makeImage(fitSpec));
  const auto dataset = openFit(path);
  ASSERT_TRUE(dataset);
  double g[6] = {};
  ASSERT_EQ(GDALGetGeoTransform(dataset.get(), g), CE_None);
  const std::array<double, 6> m = pluginCoefficients(path);
  for (int j = 0; j < fitSpec.height; ++j)
    for (int i = 0; i < fitSpec.width; ++i) {
      const double x = g[0] + (i + 0.5) * g[1] + (j + 0.5) * g[2];
      const double y = g[3] + (i + 0.5) * g[4] + (j + 0.5) * g[5];
      EXPECT_NEAR(m[0] * x + m[1] * y + m[2], i, 1e-9) << "pixel " << i << ", " << j;
      EXPECT_NEAR(m[3] * x + m[4] * y + m[5], j, 1e-9) << "pixel " << i << ", " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Spaces, CoordinateSpaceTest, testing::Range(1, 9));

// Space 1 stores rows along map x from the origin downwards: one map unit per
// pixel, with the origin at the centre of the first pixel.
TEST(GeoTransform, SpaceOnePutsTheOriginAtTheFirstPixelCentre) {
  FitSpec fitSpec;
  fitSpec.width = 100;
  fitSpec.height = 50;
  fittest::TempDir dir;
  const auto dataset =
      openFit(fitgdaltest::writeImage(dir, "one.fit", fittest::makeImage(fitSpec)));
  ASSERT_TRUE(dataset);
  double g[6] = {};
  ASSERT_EQ(GDALGetGeoTransform(dataset.get(), g), CE_None);
  const double expected[6] = {-0.5, 1, 0, 0.5, 0, -1};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(g[i], expected[i]) << "coefficient " << i;
}

// Spaces 0 and 9 have no transform: no geotransform, and no error either,
// since such a file is still a good image.
TEST(GeoTransform, SpacesWithoutTransformGiveNone) {
  fittest::TempDir dir;
  for (int32_t space : {0, 9}) {
    SCOPED_TRACE("space " + std::to_string(space));
    FitSpec fitSpec;
    fitSpec.coordinateSpace = space;
    const std::string path = fitgdaltest::writeImage(dir, "s" + std::to_string(space) + ".fit",
                                                     fittest::makeImage(fitSpec));
    CPLErrorReset();
    const auto dataset = openFit(path);
    ASSERT_TRUE(dataset);
    EXPECT_EQ(CPLGetLastErrorType(), CE_None) << CPLGetLastErrorMsg();
    double g[6] = {};
    EXPECT_EQ(GDALGetGeoTransform(dataset.get(), g), CE_Failure);
  }
}

struct NamedModel {
  int32_t colourModel;
  int32_t channels;
  std::vector<std::string> descriptions;
  std::vector<GDALColorInterp> colours;
};

// Band descriptions are the layer names, colours follow them, and each band
// reads the channel its name selects.
TEST(Bands, DescriptionsAndColoursFollowTheLayerNames) {
  const std::vector<NamedModel> models = {
      {2, 1, {"Luminance"}, {GCI_GrayIndex}},
      {3, 3, {"Red", "Green", "Blue"}, {GCI_RedBand, GCI_GreenBand, GCI_BlueBand}},
      {11, 2, {"Luminance_1", "Luminance_2"}, {GCI_GrayIndex, GCI_Undefined}},
  };
  fittest::TempDir dir;
  for (const NamedModel& model : models) {
    SCOPED_TRACE("colour model " + std::to_string(model.colourModel));
    FitSpec fitSpec;
    fitSpec.colourModel = model.colourModel;
    fitSpec.channels = model.channels;
    const fittest::FitImage image = fittest::makeImage(fitSpec);
    const auto dataset = openFit(
        fitgdaltest::writeImage(dir, "m" + std::to_string(model.colourModel) + ".fit", image));
    ASSERT_TRUE(dataset);
    ASSERT_EQ(GDALGetRasterCount(dataset.get()), model.channels);
    for (int k = 0; k < model.channels; ++k) {
      GDALRasterBandH band = GDALGetRasterBand(dataset.get(), k + 1);
      EXPECT_EQ(GDALGetDescription(band), model.descriptions[k]);
      EXPECT_EQ(GDALGetRasterColorInterpretation(band), model.colours[k]);
      EXPECT_EQ(fitgdaltest::readBand(dataset.get(), k + 1), fitgdaltest::expectedBand(image, k));
    }
  }
}

TEST(Bands, MinimumAndMaximumComeFromTheHeader) {
  FitSpec fitSpec;
  fitSpec.pixelType = 7;  // f32
  fitSpec.channels = 3;
  fitSpec.colourModel = 3;
  fitSpec.minimum = -3.25;
  fitSpec.maximum = 1e6;
  fittest::TempDir dir;
  const auto dataset =
      openFit(fitgdaltest::writeImage(dir, "stats.fit", fittest::makeImage(fitSpec)));
  ASSERT_TRUE(dataset);
  for (int k = 1; k <= fitSpec.channels; ++k) {
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), k);
    int found = 0;
    EXPECT_DOUBLE_EQ(GDALGetRasterMinimum(band, &found), -3.25);
    EXPECT_TRUE(found);
    found = 0;
    EXPECT_DOUBLE_EQ(GDALGetRasterMaximum(band, &found), 1e6);
    EXPECT_TRUE(found);
  }
}

// A header that stores zeros for both has no statistics to tell.
TEST(Bands, ZeroStatisticsAreNotReported) {
  FitSpec fitSpec;
  fittest::TempDir dir;
  const auto dataset =
      openFit(fitgdaltest::writeImage(dir, "none.fit", fittest::makeImage(fitSpec)));
  ASSERT_TRUE(dataset);
  int found = 1;
  GDALGetRasterMinimum(GDALGetRasterBand(dataset.get(), 1), &found);
  EXPECT_FALSE(found);
}

// Opening and reading writes nothing beside the user's file.
TEST(Bands, ReadingLeavesNoAuxiliaryFile) {
  FitSpec fitSpec;
  fitSpec.channels = 3;
  fitSpec.colourModel = 3;
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(dir, "quiet.fit", fittest::makeImage(fitSpec));
  {
    const auto dataset = openFit(path);
    ASSERT_TRUE(dataset);
    fitgdaltest::readBand(dataset.get(), 2);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".aux.xml"));
}

}  // namespace

// How the file stores its image, as the header says it, for each interleave:
// INTERLEAVE where GDAL looks for it, the rest in the FIT domain with names,
// and nothing in the default domain, which gdal_translate copies.
TEST(Dataset, LayoutItemsComeFromTheHeader) {
  struct Case {
    int32_t interleave;
    const char* gdalName;
    int32_t colourModel;
    int32_t space;
    int32_t tileChannels;
    const char* model;
    const char* spaceWords;
  };
  const Case cases[] = {
      {1, "PIXEL", 6, 2, 3, "6 (HSV)", "2 (first pixel upper right, rows run right to left)"},
      {2, "LINE", 9, 5, 3, "9 (BGR)", "5 (first pixel lower left, rows run bottom to top)"},
      {4, "BAND", 11, 8, 3, "11 (luminance channels)",
       "8 (first pixel lower right, rows run bottom to top)"}};
  fittest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gdalName);
    FitSpec fitSpec;
    fitSpec.channels = 3;
    fitSpec.interleave = c.interleave;
    fitSpec.colourModel = c.colourModel;
    fitSpec.coordinateSpace = c.space;
    fitSpec.tileChannels = c.tileChannels;
    const std::string path =
        fitgdaltest::writeImage(dir, std::string(c.gdalName) + ".fit", fittest::makeImage(fitSpec));
    const auto dataset = openFit(path);
    ASSERT_TRUE(dataset);
    GDALDatasetH d = dataset.get();
    EXPECT_STREQ(GDALGetMetadataItem(d, "INTERLEAVE", "IMAGE_STRUCTURE"), c.gdalName);
    EXPECT_STREQ(GDALGetMetadataItem(d, "COLOR_MODEL", "FIT"), c.model);
    EXPECT_STREQ(GDALGetMetadataItem(d, "COORDINATE_SPACE", "FIT"), c.spaceWords);
    EXPECT_STREQ(GDALGetMetadataItem(d, "TILE_CHANNELS", "FIT"),
                 std::to_string(c.tileChannels).c_str());
    const std::string stored = std::to_string(fittest::storedTileCount(fitSpec));
    EXPECT_EQ(std::string(GDALGetMetadataItem(d, "TILES_PRESENT", "FIT")),
              std::string(stored).append(" of ").append(stored));
    EXPECT_EQ(CSLCount(GDALGetMetadata(d, nullptr)), 0);
    const CPLStringList domains(GDALGetMetadataDomainList(d));
    EXPECT_GE(domains.FindString("FIT"), 0);
  }
}
