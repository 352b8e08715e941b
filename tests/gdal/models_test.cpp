// The colour models with an Alpha layer, BGR, and the uninterpreted one, through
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
  int channel;  // the stored channel the band shows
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
     {{"Red", GCI_RedBand, 0},
      {"Green", GCI_GreenBand, 1},
      {"Blue", GCI_BlueBand, 2},
      {"Alpha", GCI_AlphaBand, 3}}},
    // BGR and ABGR files show their bands in colour order, as viewers expect.
    {"bgr_u8_bsq",
     9,
     1,
     4,
     {{"Red", GCI_RedBand, 2}, {"Green", GCI_GreenBand, 1}, {"Blue", GCI_BlueBand, 0}}},
    {"abgr_u16_bil",
     10,
     3,
     2,
     {{"Red", GCI_RedBand, 3},
      {"Green", GCI_GreenBand, 2},
      {"Blue", GCI_BlueBand, 1},
      {"Alpha", GCI_AlphaBand, 0}}},
    {"luminance_alpha_f32_bsq",
     13,
     7,
     4,
     {{"Luminance", GCI_GrayIndex, 0}, {"Alpha", GCI_AlphaBand, 1}}},
    {"none_u8_5ch_bil",
     0,
     1,
     2,
     {{"Channel_1", GCI_Undefined, 0},
      {"Channel_2", GCI_Undefined, 1},
      {"Channel_3", GCI_Undefined, 2},
      {"Channel_4", GCI_Undefined, 3},
      {"Channel_5", GCI_Undefined, 4}}},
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
  std::string order;
  for (const Band& b : c.bands) order += (order.empty() ? "" : ",") + std::to_string(b.channel);
  EXPECT_STREQ(GDALGetMetadataItem(dataset.get(), "BAND_ORDER", "FIT"), order.c_str());
  for (int k = 0; k < s.channels; ++k) {
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), k + 1);
    EXPECT_STREQ(GDALGetDescription(band), c.bands[k].description) << "band " << k + 1;
    EXPECT_EQ(GDALGetRasterColorInterpretation(band), c.bands[k].interpretation)
        << "band " << k + 1;
    EXPECT_EQ(GDALGetRasterDataType(band), fitgdaltest::gdalTypeOf(c.pixelType));
    EXPECT_EQ(fitgdaltest::readBand(dataset.get(), k + 1),
              fitgdaltest::expectedBand(image, c.bands[k].channel))
        << "band " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ColourModelBands, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
