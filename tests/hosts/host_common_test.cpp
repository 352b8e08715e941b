// The host library's answers: the transform's inverse at pixel centres and
// corners, the layout read from a file, the layers' common geometry and the
// meaning of layer names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/file_layout.h"
#include "common/layers.h"
#include "common/map_to_pixel.h"
#include "common/world_file.h"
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

// GDAL's geotransform counts from pixel corners: a turned, scaled transform
// goes there and back exactly, and pixel (0, 0)'s corner lies half a pixel
// from its centre.
TEST(MapToPixel, GeoTransformAndBackAgain) {
  const MapToPixel turned{0, 0.5, 10, -0.25, 0, 40};
  const auto g = fit::host::geoTransformOf(turned);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (fit::host::GeoTransform{162, 0, -4, -21, 2, 0}));
  EXPECT_EQ(fit::host::mapToPixelOf(*g), turned);
  EXPECT_FALSE(fit::host::mapToPixelOf({0, 1, 2, 0, 2, 4}));
}

TEST(WorldFile, ExtensionsInTheOrderTheyAreTried) {
  const struct {
    const char* path;
    std::vector<std::string> extensions;
  } cases[] = {{"a.fit", {"ftw", "fitw", "wld"}},
               {"dir/B.FIT", {"ftw", "fitw", "wld"}},
               {"dir.d/noextension", {"wld"}},
               {"a.x", {"wld"}}};
  for (const auto& c : cases)
    EXPECT_EQ(fit::host::worldFileExtensions(c.path), c.extensions) << c.path;
}

TEST(WorldFile, SixNumbersPlaceTheOuterCornerOfTheFirstPixel) {
  const auto placed = fit::host::parseWorldFile("30\n0\n0\n-30\n440715\n3751305\n");
  EXPECT_EQ(placed, (fit::host::GeoTransform{440700, 30, 0, 3751320, 0, -30}));
  // Blank lines, CR LF, spaces and a plus sign are still six numbers; what
  // follows them is not read.
  EXPECT_EQ(fit::host::parseWorldFile("\r\n 2 \r\n\n+1\n1\n-2\n10\n20\nnot read\n"),
            (fit::host::GeoTransform{8.5, 2, 1, 20.5, 1, -2}));
  for (const char* bad : {"", "1\n0\n0\n-1\n5\n", "1\n0\n0\n-1\n5\nsix\n", "1\n0\n0\n-1\n5\n6 7\n",
                          "1\n0\n0\nnan\n5\n6\n", "1\n0\n0\n1e999\n5\n6\n", "0\n0\n0\n-1\n5\n6\n",
                          "1\n2\n2\n4\n5\n6\n"})
    EXPECT_FALSE(fit::host::parseWorldFile(bad)) << bad;
}

TEST(WorldFile, TheFirstThatPlacesTheFileIsTaken) {
  const std::string one = "1\n0\n0\n-1\n0.5\n-0.5\n", two = "2\n0\n0\n-2\n1\n-1\n";
  const struct {
    const char* label;
    std::vector<std::pair<const char*, std::string>> files;  // beside a.fit
    const char* found;                                       // null: none
    double size;
  } cases[] = {{"none", {}, nullptr, 0},
               {"wld", {{"a.wld", one}}, "a.wld", 1},
               {"ftw before wld", {{"a.wld", one}, {"a.ftw", two}}, "a.ftw", 2},
               {"fitw before wld", {{"a.wld", one}, {"a.fitw", two}}, "a.fitw", 2},
               {"a bad ftw is passed over", {{"a.ftw", "junk"}, {"a.wld", one}}, "a.wld", 1},
               {"upper case", {{"a.WLD", two}}, "a.WLD", 2},
               {"lower case first", {{"a.WLD", two}, {"a.wld", one}}, "a.wld", 1},
               {"too long", {{"a.wld", one + std::string(70000, '\n')}}, nullptr, 0}};
  for (const auto& c : cases) {
    fittest::TempDir dir;
    for (const auto& [name, text] : c.files)
      ASSERT_TRUE(
          fittest::writeBytes(dir.file(name), std::vector<uint8_t>(text.begin(), text.end())));
    const auto found = fit::host::findWorldFile(dir.file("a.fit"));
    ASSERT_EQ(found.has_value(), c.found != nullptr) << c.label;
    if (!found) continue;
    EXPECT_EQ(found->path, dir.file(c.found)) << c.label;
    EXPECT_EQ(found->geoTransform[1], c.size) << c.label;
  }
  // A FIFO of a world file's name is passed over without blocking.
  fittest::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("a.wld").c_str(), 0600), 0);
  EXPECT_FALSE(fit::host::findWorldFile(dir.file("a.fit")));
}

TEST(FileLayout, ReadsTheHeaderAndCountsTheTilesHeld) {
  fittest::TempDir dir;
  fittest::FitSpec fitSpec;
  fitSpec.interleave = fittest::kBip;
  fitSpec.channels = 3;
  fitSpec.colourModel = 3;
  fitSpec.tilesPresent = 2;  // of 2 x 2
  ASSERT_TRUE(fittest::writeBytes(dir.file("a.fit"), fittest::fileOf(fitSpec)));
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

// Red, green, blue and alpha go in that order only when every layer is a
// different one of them.
TEST(LayerMeaning, ColourOrderPutsRedGreenBlueAndAlphaFirst) {
  const struct {
    std::vector<std::string> names;
    std::vector<size_t> order;
  } cases[] = {{{"Blue", "Green", "Red"}, {2, 1, 0}},
               {{"Alpha", "Blue", "Green", "Red"}, {3, 2, 1, 0}},
               {{"Green", "Red"}, {1, 0}},
               {{"Red", "Green", "Blue", "Black"}, {0, 1, 2, 3}},
               {{"Alpha", "Luminance"}, {0, 1}},
               {{"Blue", "Blue", "Red"}, {0, 1, 2}},
               {{}, {}}};
  for (const auto& c : cases)
    EXPECT_EQ(fit::host::colourOrder(c.names), c.order) << ::testing::PrintToString(c.names);
}

}  // namespace
