// The colour models with an Alpha layer, and the uninterpreted one, through
// GDAL: each band's description and colour interpretation follow the layer
// name, and every pixel equals the writer's.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "gdal_support.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;

struct Band {
  const char* description;
  GDALColorInterp interpretation;
};

struct ModelCase {
  const char* name;
  int32_t model;
  int32_t pixelType;
  int32_t interleave;
  std::vector<Band> bands;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

const ModelCase kCases[] = {
    {"rgba_u8_bip",
     5,
     1,
     1,
     {{"Red", GCI_RedBand},
      {"Green", GCI_GreenBand},
      {"Blue", GCI_BlueBand},
      {"Alpha", GCI_AlphaBand}}},
    {"abgr_u16_bil",
     10,
     3,
     2,
     {{"Alpha", GCI_AlphaBand},
      {"Blue", GCI_BlueBand},
      {"Green", GCI_GreenBand},
      {"Red", GCI_RedBand}}},
    {"luminance_alpha_f32_bsq", 13, 7, 4, {{"Luminance", GCI_GrayIndex}, {"Alpha", GCI_AlphaBand}}},
    {"none_u8_5ch_bil",
     0,
     1,
     2,
     {{"Channel_1", GCI_Undefined},
      {"Channel_2", GCI_Undefined},
      {"Channel_3", GCI_Undefined},
      {"Channel_4", GCI_Undefined},
      {"Channel_5", GCI_Undefined}}},
};

class ColourModelBands : public testing::TestWithParam<ModelCase> {};

TEST_P(ColourModelBands, NameInterpretAndDeliverEachLayer) {
  const ModelCase& c = GetParam();
  FitSpec s;
  s.colourModel = c.model;
  s.channels = static_cast<int32_t>(c.bands.size());
  s.pixelType = c.pixelType;
  s.interleave = c.interleave;
  s.width = 21;  // edge tiles both ways
  s.height = 13;
  s.tileWidth = 8;
  s.tileHeight = 8;
  const fittest::FitImage image = fittest::makeImage(s);
  fittest::TempDir dir;
  const auto dataset = openFit(fitgdaltest::writeImage(dir, "model.fit", image));
  ASSERT_TRUE(dataset);
  ASSERT_EQ(GDALGetRasterCount(dataset.get()), s.channels);
  for (int k = 0; k < s.channels; ++k) {
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), k + 1);
    EXPECT_STREQ(GDALGetDescription(band), c.bands[k].description) << "band " << k + 1;
    EXPECT_EQ(GDALGetRasterColorInterpretation(band), c.bands[k].interpretation)
        << "band " << k + 1;
    EXPECT_EQ(GDALGetRasterDataType(band), fitgdaltest::gdalTypeOf(c.pixelType));
    EXPECT_EQ(fitgdaltest::readBand(dataset.get(), k + 1), fitgdaltest::expectedBand(image, k))
        << "band " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ColourModelBands, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
