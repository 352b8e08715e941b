// The host library's answers: the transform's inverse at pixel centres and
// corners, the layout read from a file, the layers' common geometry and the
// meaning of layer names.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/map_to_pixel.h"
#include "support/fit_writer.h"

namespace {

using fit::host::GeometryFault;
using fit::host::LayerGeometry;
using fit::host::LayerMeaning;
using fit::host::LayoutFault;
using fit::host::MapToPixel;
using fit::host::PixelToMap;

// Where m takes the map point that inverse gives pixel (p, l).
std::array<double, 2> roundTrip(const MapToPixel& m, const PixelToMap& inverse, double p,
                                double l) {
  const double x = inverse[0] * p + inverse[1] * l + inverse[2];
  const double y = inverse[3] * p + inverse[4] * l + inverse[5];
  return {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
}

// Axis-aligned with y down the map, rotated, sheared and mirrored transforms:
// the inverse counted from firstPixel leads every pixel back to itself, moved
// by firstPixel on both axes.
TEST(MapToPixel, InverseLeadsEveryPixelBackFromCentresOrCorners) {
  const MapToPixel transforms[] = {{0.5, 0, -100, 0, -0.5, 2000},
                                   {0.6, 0.8, 3, -0.8, 0.6, -7},
                                   {1, 0.25, 0, 0, 2, 0},
                                   {-1, 0, 10, 0, 1, 0}};
  for (const MapToPixel& m : transforms) {
    for (const double firstPixel : {0.0, -0.5}) {
      const auto inverse = fit::host::invertMapToPixel(m, firstPixel);
      ASSERT_TRUE(inverse);
      for (const double p : {0.0, 1.0, 4.5})
        for (const double l : {0.0, 2.0, 7.25}) {
          const auto back = roundTrip(m, *inverse, p, l);
          EXPECT_NEAR(back[0], p + firstPixel, 1e-9) << m[0] << " " << firstPixel;
          EXPECT_NEAR(back[1], l + firstPixel, 1e-9) << m[0] << " " << firstPixel;
        }
    }
  }
  EXPECT_FALSE(fit::host::invertMapToPixel({1, 2, 0, 2, 4, 0}));
}

TEST(MapToPixel, CoefficientsComeFromTheAffineDesignFirst) {
  const std::string affineSecond =
      R"({"designs": [{"kind": 1, "name": "other", "values": [1, 2, 3, 4, 5, 6]},)"
      R"( {"kind": 0, "name": "affine", "values": [6, 5, 4, 3, 2, 1]}]})";
  EXPECT_EQ(fit::host::coefficientsFromDesign(affineSecond), (MapToPixel{6, 5, 4, 3, 2, 1}));
  const std::string noAffine = R"({"designs": [{"name": "other", "values": [1, 2, 3, 4, 5, 6]}]})";
  EXPECT_EQ(fit::host::coefficientsFromDesign(noAffine), (MapToPixel{1, 2, 3, 4, 5, 6}));
  for (const char* none : {"", "not json", R"({"designs": 3})", R"([1, 2, 3, 4, 5, 6])",
                           R"({"designs": [{"values": [1, 2, "3", 4, 5, 6]}]})"})
    EXPECT_FALSE(fit::host::coefficientsFromDesign(none)) << none;
  EXPECT_EQ(fit::host::coefficientsFromDesigns({"", noAffine, affineSecond}),
            (MapToPixel{1, 2, 3, 4, 5, 6}));
}

TEST(FileLayout, ReadsTheHeaderAndCountsTheTilesHeld) {
  fittest::TempDir dir;
  fittest::FitSpec spec;
  spec.interleave = fittest::kBip;
  spec.channels = 3;
  spec.colourModel = 3;
  spec.tilesPresent = 2;  // of 2 x 2
  ASSERT_TRUE(fittest::writeBytes(dir.file("a.fit"), fittest::fileOf(spec)));
  const fit::host::LayoutRead read = fit::host::readFileLayout(dir.file("a.fit"));
  ASSERT_EQ(read.fault, LayoutFault::kNone);
  EXPECT_EQ(read.file.layout.width, 16);
  EXPECT_EQ(fit::host::interleaveName(read.file.layout.interleave), "BIP");
  EXPECT_STREQ(fit::host::gdalInterleaveName(read.file.layout.interleave), "PIXEL");
  EXPECT_EQ(read.file.tiles.present, 2);
  EXPECT_EQ(read.file.tiles.total, 4);
}

TEST(FileLayout, NamesWhatKeptTheHeaderFromBeingRead) {
  fittest::TempDir dir;
  std::vector<uint8_t> header = fittest::headerBytes(fittest::FitSpec{});
  std::vector<uint8_t> noMagic = header;
  noMagic[0] = 'X';
  std::vector<uint8_t> badVersion = header;
  badVersion[2] = '9';
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    LayoutFault fault;
  } cases[] = {
      {"short", std::vector<uint8_t>(header.begin(), header.begin() + 75), LayoutFault::kTooShort},
      {"magic", noMagic, LayoutFault::kRefused},
      {"version", badVersion, LayoutFault::kRefused}};
  for (const auto& c : cases) {
    ASSERT_TRUE(fittest::writeBytes(dir.file(c.name), c.bytes));
    EXPECT_EQ(fit::host::readFileLayout(dir.file(c.name)).fault, c.fault) << c.name;
  }
  const fit::host::LayoutRead missing = fit::host::readFileLayout(dir.file("none"));
  EXPECT_EQ(missing.fault, LayoutFault::kUnreadable);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(fit::host::interleaveName(3), "#3");
  EXPECT_EQ(fit::host::gdalInterleaveName(3), nullptr);
}

TEST(LayerGeometry, TheFirstFaultIsNamed) {
  const LayerGeometry good{1, 10, 5, 4, 4};
  LayerGeometry otherType = good;
  otherType.pixelType = 2;
  const LayerGeometry emptyImage{1, 0, 5, 4, 4};
  const LayerGeometry noTiles{1, 10, 5, 4, 0};
  const struct {
    std::vector<LayerGeometry> layers;
    GeometryFault fault;
  } cases[] = {{{}, GeometryFault::kNoLayers},
               {{good, good}, GeometryFault::kNone},
               {{good, otherType}, GeometryFault::kLayersDiffer},
               // Layers that differ are named before a size that is not positive.
               {{emptyImage, good}, GeometryFault::kLayersDiffer},
               {{emptyImage, emptyImage}, GeometryFault::kImageSize},
               {{noTiles}, GeometryFault::kTileSize}};
  for (const auto& c : cases)
    EXPECT_EQ(fit::host::commonGeometryFault(c.layers), c.fault) << c.layers.size();
  EXPECT_EQ(good.tilesAcross(), 3);
  EXPECT_EQ(good.tilesDown(), 2);
}

TEST(LayerMeaning, ExactNamesAndNamesThatHoldAWord) {
  const struct {
    const char* name;
    LayerMeaning exact;
    LayerMeaning within;
  } cases[] = {{"Red", LayerMeaning::kRed, LayerMeaning::kRed},
               {"Alpha", LayerMeaning::kAlpha, LayerMeaning::kAlpha},
               {"Luminance", LayerMeaning::kGrey, LayerMeaning::kGrey},
               {"Luminance_2", LayerMeaning::kOther, LayerMeaning::kGrey},
               {"red", LayerMeaning::kOther, LayerMeaning::kOther},
               // The table's order decides a name that holds two words.
               {"BlueRed", LayerMeaning::kOther, LayerMeaning::kRed},
               {"", LayerMeaning::kOther, LayerMeaning::kOther}};
  for (const auto& c : cases) {
    EXPECT_EQ(fit::host::meaningOf(c.name), c.exact) << c.name;
    EXPECT_EQ(fit::host::meaningWithin(c.name), c.within) << c.name;
  }
  EXPECT_TRUE(fit::host::startsRedGreenBlue({"Red", "Green", "Blue", "Alpha"}));
  EXPECT_FALSE(fit::host::startsRedGreenBlue({"Blue", "Green", "Red"}));
  EXPECT_FALSE(fit::host::startsRedGreenBlue({"Red", "Green"}));
}

}  // namespace
