// End-to-end tests of what convert and info keep of a file beyond its
// samples: the georeference of every coordinate space in the TIFF, the
// upright PNG, band names and photometric, scaling, statistics and codecs.
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_fithost.h"
#include "support/fit_writer.h"
#include "tiff_read.h"

namespace {

using fithost_test::describe;
using fithost_test::runFithost;
using fithost_test::RunResult;
using fittest::FitImage;
using fittest::FitSpec;
using Coefficients = std::array<double, 6>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FitSpec specOf(int pixelType, int channels, int colourModel, int width, int height, int tw,
               int th) {
  FitSpec s;
  s.pixelType = pixelType;
  s.interleave = channels == 1 ? 4 : 1;
  s.channels = channels;
  s.colourModel = colourModel;
  s.width = width;
  s.height = height;
  s.tileWidth = tw;
  s.tileHeight = th;
  return s;
}

// The pattern's value inside the image; past its edges (the padding of edge
// tiles) a value that would show if any of the padding were counted.
fittest::Pattern insideOnly(const FitSpec& s,
                            const std::function<double(int, int64_t, int64_t)>& inside) {
  return [s, inside](int k, int64_t x, int64_t y) {
    return x < s.width && y < s.height ? inside(k, x, y) : 1e9;
  };
}

RunResult runOk(const std::vector<std::string>& args) {
  RunResult r = runFithost(args);
  EXPECT_EQ(r.status, 0) << describe(r);
  return r;
}

Coefficients transformOf(const std::string& fit) {
  const nlohmann::json j = nlohmann::json::parse(runOk({"info", fit, "--json"}).out);
  return j["transform"].get<Coefficients>();
}

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// A PNG through libpng's simplified reader in the given format.
Picture readPicture(const std::string& path, uint32_t format) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  Picture p;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return p;
  png.format = format;
  p.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, p.pixels.data(), 0, nullptr)) p.pixels.clear();
  p.width = png.width;
  p.height = png.height;
  return p;
}

// Bit depth and colour type from a PNG's IHDR chunk.
std::pair<int, int> pngDepthAndColour(const std::string& path) {
  const std::string bytes = fithost_test::slurp(path);
  if (bytes.size() < 26) return {0, 0};
  return {static_cast<uint8_t>(bytes[24]), static_cast<uint8_t>(bytes[25])};
}

struct GtifFree {
  void operator()(GTIF* g) const { GTIFFree(g); }
};

// ---- the eight coordinate spaces --------------------------------------------

struct SpaceCase {
  int space;
  Coefficients coefficients;  // for the 37 x 23 image below
  bool tiepointAndScale;      // else a ModelTransformation
  const char* meaning;        // in info's text
};

constexpr int kW = 37, kH = 23;

const SpaceCase kSpaces[] = {
    {1, {1, 0, 0, 0, -1, 0}, true, "stored upright"},
    {2, {-1, 0, kW - 1, 0, -1, 0}, true, "stored mirrored left to right"},
    {3, {-1, 0, kW - 1, 0, 1, kH - 1}, false, "stored rotated a half turn"},
    {4, {1, 0, 0, 0, 1, kH - 1}, false, "stored upside down"},
    {5, {0, 1, kW - 1, 1, 0, 0}, false, "stored rotated a quarter turn clockwise"},
    {6, {0, -1, 0, 1, 0, 0}, false, "mirrored across the main diagonal"},
    {7, {0, -1, 0, -1, 0, kH - 1}, false, "stored rotated a quarter turn anticlockwise"},
    {8, {0, 1, kW - 1, -1, 0, kH - 1}, false, "mirrored across the other diagonal"},
};

// An RGB file whose pixels spell out their own map point: red is x, green
// is -y (map y runs from 0 downwards), blue a constant.
FitImage writePositionFile(const std::string& path, const SpaceCase& c) {
  FitSpec s = specOf(1, 3, 3, kW, kH, 16, 8);
  s.interleave = c.space % 2 ? 1 : 4;
  s.coordinateSpace = c.space;
  const Coefficients& k = c.coefficients;
  FitImage image = fittest::makeImage(s, [k](int channel, int64_t col, int64_t row) {
    // The inverse of a flip or turn is its transpose.
    const double dc = static_cast<double>(col) - k[2], dr = static_cast<double>(row) - k[5];
    const double x = k[0] * dc + k[3] * dr, y = k[1] * dc + k[4] * dr;
    return channel == 0 ? x : channel == 1 ? -y : 9.0;
  });
  EXPECT_TRUE(fittest::writeFit(path, image));
  return image;
}

class CoordinateSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(CoordinateSpace, GeoTiffPlacesEveryPixelByTheExactInverse) {
  const SpaceCase& c = GetParam();
  fittest::TempDir dir;
  const FitImage image = writePositionFile(dir.file("in.fit"), c);
  const Coefficients k = transformOf(dir.file("in.fit"));
  EXPECT_EQ(k, c.coefficients);
  runOk({"convert", dir.file("in.fit"), dir.file("out.tif"), "-q"});

  fithost_test::TiffHandle tif = fithost_test::openTiffForReading(dir.file("out.tif"));
  ASSERT_TRUE(tif);
  std::unique_ptr<GTIF, GtifFree> gtif(GTIFNew(tif.get()));
  ASSERT_TRUE(gtif);
  // Raster space counts from pixel corners (PixelIsArea, GeoTIFF's default):
  // the centre of pixel (i, j) is (i + 0.5, j + 0.5).
  for (int j = 0; j < kH; ++j)
    for (int i = 0; i < kW; ++i) {
      double x = i + 0.5, y = j + 0.5;
      ASSERT_TRUE(GTIFImageToPCS(gtif.get(), &x, &y));
      ASSERT_EQ(k[0] * x + k[1] * y + k[2], i) << "pixel (" << i << ", " << j << ")";
      ASSERT_EQ(k[3] * x + k[4] * y + k[5], j) << "pixel (" << i << ", " << j << ")";
    }
  // No key directory: nothing claims a coordinate system, not even an unnamed one.
  uint16_t count = 0;
  double* values = nullptr;
  void* keys = nullptr;
  EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_GEOKEYDIRECTORY, &count, &keys), 0);
  EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_GEOTRANSMATRIX, &count, &values) == 1,
            !c.tiepointAndScale);
  EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_GEOPIXELSCALE, &count, &values) == 1,
            c.tiepointAndScale);

  // The samples stay in stored order.
  const std::vector<uint8_t> pixels = fithost_test::tiffPixels(tif.get());
  ASSERT_EQ(pixels.size(), size_t{kW} * kH * 3);
  for (int j = 0; j < kH; ++j)
    for (int i = 0; i < kW; ++i)
      for (int ch = 0; ch < 3; ++ch)
        ASSERT_EQ(pixels[(static_cast<size_t>(j) * kW + i) * 3 + ch], image.at(ch, i, j));
}

TEST_P(CoordinateSpace, PngShowsXToTheRightAndYUp) {
  const SpaceCase& c = GetParam();
  fittest::TempDir dir;
  writePositionFile(dir.file("in.fit"), c);
  runOk({"convert", dir.file("in.fit"), dir.file("out.png"), "-q"});
  const Picture p = readPicture(dir.file("out.png"), PNG_FORMAT_RGB);
  ASSERT_FALSE(p.pixels.empty());
  // Map x covers the picture's width, map y its height, whichever way it is stored.
  const bool turned = c.coefficients[0] == 0;
  ASSERT_EQ(p.width, static_cast<uint32_t>(turned ? kH : kW));
  ASSERT_EQ(p.height, static_cast<uint32_t>(turned ? kW : kH));
  for (uint32_t v = 0; v < p.height; ++v)
    for (uint32_t u = 0; u < p.width; ++u) {
      const uint8_t* px = p.pixels.data() + (static_cast<size_t>(v) * p.width + u) * 3;
      ASSERT_EQ(px[0], u) << "x at picture (" << u << ", " << v << ")";
      ASSERT_EQ(px[1], v) << "-y at picture (" << u << ", " << v << ")";
      ASSERT_EQ(px[2], 9);
    }

  // --stored-order keeps the stored rows.
  runOk({"convert", dir.file("in.fit"), dir.file("stored.png"), "-q", "--stored-order"});
  const Picture stored = readPicture(dir.file("stored.png"), PNG_FORMAT_RGB);
  ASSERT_EQ(stored.width, static_cast<uint32_t>(kW));
  const FitImage image = writePositionFile(dir.file("again.fit"), c);
  for (int j = 0; j < kH; ++j)
    for (int i = 0; i < kW; ++i)
      ASSERT_EQ(stored.pixels[(static_cast<size_t>(j) * kW + i) * 3], image.at(0, i, j));
}

TEST_P(CoordinateSpace, InfoSaysWhatTheTransformMeans) {
  const SpaceCase& c = GetParam();
  fittest::TempDir dir;
  writePositionFile(dir.file("in.fit"), c);
  const RunResult r = runOk({"info", dir.file("in.fit")});
  EXPECT_NE(r.out.find(c.meaning), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Spaces, CoordinateSpace, ::testing::ValuesIn(kSpaces),
                         [](const ::testing::TestParamInfo<SpaceCase>& info) {
                           return "space" + std::to_string(info.param.space);
                         });

// A GIS reader's view: GDAL reads the TIFF with the geotransform our driver
// gives the FIT file, which places each pixel centre where the transform
// says, no coordinate system in either, and the layer names on the bands.
TEST(GisReader, GdalReadsTheTiffAsOurDriverReadsTheFile) {
  if (!fithost_test::gdalReadsFit()) GTEST_SKIP() << "no gdalinfo that loads our driver";
  for (const SpaceCase& c : kSpaces) {
    SCOPED_TRACE("space " + std::to_string(c.space));
    fittest::TempDir dir;
    writePositionFile(dir.file("in.fit"), c);
    runOk({"convert", dir.file("in.fit"), dir.file("out.tif"), "-q"});
    const nlohmann::json tiff =
        nlohmann::json::parse(fithost_test::gdalInfoJson(dir.file("out.tif")), nullptr, false);
    const nlohmann::json fit =
        nlohmann::json::parse(fithost_test::gdalInfoJson(dir.file("in.fit")), nullptr, false);
    ASSERT_TRUE(tiff.is_object() && fit.is_object());
    EXPECT_EQ(fit["driverShortName"], "LIBFIT");
    EXPECT_EQ(tiff["geoTransform"], fit["geoTransform"]);
    EXPECT_FALSE(tiff.contains("coordinateSystem")) << tiff["coordinateSystem"];
    EXPECT_FALSE(fit.contains("coordinateSystem"));
    const std::vector<double> gt = tiff["geoTransform"].get<std::vector<double>>();
    const Coefficients& k = c.coefficients;
    for (auto [i, jj] : {std::pair{0, 0}, {kW - 1, 0}, {0, kH - 1}, {11, 7}}) {
      const double x = gt[0] + (i + 0.5) * gt[1] + (jj + 0.5) * gt[2];
      const double y = gt[3] + (i + 0.5) * gt[4] + (jj + 0.5) * gt[5];
      EXPECT_DOUBLE_EQ(k[0] * x + k[1] * y + k[2], i);
      EXPECT_DOUBLE_EQ(k[3] * x + k[4] * y + k[5], jj);
    }
    ASSERT_EQ(tiff["bands"].size(), 3u);
    EXPECT_EQ(tiff["bands"][0]["description"], "Red");
    EXPECT_EQ(tiff["bands"][2]["description"], "Blue");
  }
}

// ---- placement: world files and --srs -------------------------------------------

std::vector<uint8_t> textBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// gdalinfo -json of path, parsed; a null value when gdalinfo failed.
nlohmann::json gdalView(const std::string& path) {
  const std::string text = fithost_test::gdalInfoJson(path);
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
}

// A world file beside the FIT file places the GeoTIFF as GDAL places a file
// by it, and --srs gives it the coordinate system, by code or identified
// from WKT.
TEST(Placement, AWorldFileAndSrsPlaceTheTiffForGdal) {
  if (std::system("command -v gdalinfo > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "gdalinfo is not installed";
  const struct {
    const char* label;
    const char* worldFile;  // beside in.fit as in.wld; null: none
    std::vector<double> geoTransform;
    const char* srs;
    const char* epsg;  // the ID GDAL reads back
  } cases[] = {
      {"UTM 33N, 30 m",
       "30\n0\n0\n-30\n440715\n3751305\n",
       {440700, 30, 0, 3751320, 0, -30},
       "EPSG:32633",
       "ID[\"EPSG\",32633]"},
      {"rotated, geographic",
       "0.8\n0.6\n0.6\n-0.8\n10.7\n50.1\n",
       {10, 0.8, 0.6, 50.2, 0.6, -0.8},
       "EPSG:4326",
       "ID[\"EPSG\",4326]"},
      {"WKT without a code",
       "1\n0\n0\n-1\n0.5\n-0.5\n",
       {0, 1, 0, 0, 0, -1},
       "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
       "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]",
       "ID[\"EPSG\",4326]"},
      // Digits whose half-pixel shift rounds differently in another order of operations.
      {"odd digits",
       "0.13436424411240122\n0.3\n0.8474337369372327\n-0.5\n763.7746189766141\n100\n",
       {763.2837199860892, 0.13436424411240122, 0.8474337369372327, 100.1, 0.3, -0.5},
       "EPSG:32633",
       "ID[\"EPSG\",32633]"},
      {"srs alone", nullptr, {-0.5, 1, 0, 0.5, 0, -1}, "EPSG:32633", "ID[\"EPSG\",32633]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    fittest::FitImage image = fittest::makeImage(specOf(1, 3, 3, 37, 23, 16, 8));
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), image));
    if (c.worldFile) {
      ASSERT_TRUE(fittest::writeBytes(dir.file("in.wld"), textBytes(c.worldFile)));
    }
    const RunResult r = runOk({"convert", dir.file("in.fit"), dir.file("out.tif"), "--srs", c.srs});
    EXPECT_EQ(r.out.find("placed by " + dir.file("in.wld")) != std::string::npos,
              c.worldFile != nullptr)
        << r.out;
    const nlohmann::json j = gdalView(dir.file("out.tif"));
    ASSERT_TRUE(j.is_object());
    const std::vector<double> gt = j["geoTransform"].get<std::vector<double>>();
    ASSERT_EQ(gt.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(gt[i], c.geoTransform[i], 1e-9) << i;
    // Our driver places the FIT file by the same world file, to the bit.
    if (fithost_test::gdalReadsFit()) {
      EXPECT_EQ(gdalView(dir.file("in.fit"))["geoTransform"], j["geoTransform"]);
    }
    const std::string wkt = j["coordinateSystem"]["wkt"].get<std::string>();
    EXPECT_NE(wkt.rfind(c.epsg), std::string::npos) << wkt;
    EXPECT_EQ(j["metadata"][""]["AREA_OR_POINT"], "Area");
  }
}

TEST(Placement, AnSrsGeoTiffKeysCannotNameIsAUsageError) {
  const struct {
    const char* srs;
    const char* says;
  } cases[] = {
      {"nonsense", "takes EPSG:n or WKT"},
      {"EPSG:5773", "is neither"},  // a vertical system
      {"EPSG:4979", "is neither"},  // three-dimensional
      {"+proj=tmerc +lat_0=1.234 +lon_0=7.89 +k=0.9 +x_0=123 +y_0=0 +ellps=GRS80 +units=m "
       "+type=crs",
       "no coordinate system with an EPSG code"},
  };
  fittest::TempDir dir;
  ASSERT_TRUE(
      fittest::writeFit(dir.file("in.fit"), fittest::makeImage(specOf(1, 1, 2, 8, 8, 8, 8))));
  for (const auto& c : cases) {
    const RunResult r =
        runFithost({"convert", dir.file("in.fit"), dir.file("out.tif"), "--srs", c.srs});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
  }
}

// The quick-look is drawn as the world file puts the pixels on the map: one
// whose rows run up the map turns a file stored upright upside down.
TEST(Placement, PngFollowsTheWorldFile) {
  fittest::TempDir dir;
  writePositionFile(dir.file("in.fit"), kSpaces[0]);
  ASSERT_TRUE(fittest::writeBytes(dir.file("in.ftw"), textBytes("2\n0\n0\n2\n1\n1\n")));
  runOk({"convert", dir.file("in.fit"), dir.file("out.png"), "-q"});
  const Picture p = readPicture(dir.file("out.png"), PNG_FORMAT_RGB);
  ASSERT_EQ(p.width, static_cast<uint32_t>(kW));
  ASSERT_EQ(p.height, static_cast<uint32_t>(kH));
  for (uint32_t v = 0; v < p.height; ++v)
    for (uint32_t u = 0; u < p.width; ++u) {
      const uint8_t* px = p.pixels.data() + (static_cast<size_t>(v) * p.width + u) * 3;
      ASSERT_EQ(px[0], u) << "stored column at picture (" << u << ", " << v << ")";
      ASSERT_EQ(px[1], kH - 1 - v) << "stored row at picture (" << u << ", " << v << ")";
    }
}

// ---- band names, photometric, alpha ------------------------------------------

// The GDAL_METADATA text of a TIFF (empty when it has none).
std::string gdalMetadataOf(TIFF* tif) {
  const TIFFField* field = TIFFFieldWithTag(tif, TIFFTAG_GDAL_METADATA);
  if (!field) return "";
  char* text = nullptr;
  bool ok = false;
  if (!TIFFFieldPassCount(field)) {
    ok = TIFFGetField(tif, TIFFTAG_GDAL_METADATA, &text) == 1;
  } else if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
    uint32_t n = 0;
    ok = TIFFGetField(tif, TIFFTAG_GDAL_METADATA, &n, &text) == 1;
  } else {
    uint16_t n = 0;
    ok = TIFFGetField(tif, TIFFTAG_GDAL_METADATA, &n, &text) == 1;
  }
  return ok && text ? text : "";
}

TEST(TiffMeaning, BandDescriptionsPhotometricAndExtraSamplesReadBack) {
  struct Case {
    const char* label;
    int colourModel;
    int channels;
    std::string layers;  // --layers, empty for all
    std::vector<std::string> names;
    uint16_t photometric;
    std::vector<uint16_t> extra;
  };
  const Case cases[] = {
      {"rgb", 3, 3, "", {"Red", "Green", "Blue"}, PHOTOMETRIC_RGB, {}},
      {"rgb reordered",
       3,
       3,
       "Blue,Green,Red",
       {"Blue", "Green", "Red"},
       PHOTOMETRIC_MINISBLACK,
       {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
      // Files stored blue first are written in colour order.
      {"bgr", 9, 3, "", {"Red", "Green", "Blue"}, PHOTOMETRIC_RGB, {}},
      {"abgr",
       10,
       4,
       "",
       {"Red", "Green", "Blue", "Alpha"},
       PHOTOMETRIC_RGB,
       {EXTRASAMPLE_UNASSALPHA}},
      {"bgr as stored",
       9,
       3,
       "0,1,2",
       {"Blue", "Green", "Red"},
       PHOTOMETRIC_MINISBLACK,
       {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}},
      {"cmyk",
       8,
       4,
       "",
       {"Red", "Green", "Blue", "Black"},
       PHOTOMETRIC_RGB,
       {EXTRASAMPLE_UNSPECIFIED}},
      {"luminance", 2, 1, "", {"Luminance"}, PHOTOMETRIC_MINISBLACK, {}},
      {"two luminance",
       11,
       2,
       "",
       {"Luminance_1", "Luminance_2"},
       PHOTOMETRIC_MINISBLACK,
       {EXTRASAMPLE_UNSPECIFIED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    ASSERT_TRUE(fittest::writeFit(
        dir.file("in.fit"),
        fittest::makeImage(specOf(1, c.channels, c.colourModel, 20, 12, 16, 16))));
    std::vector<std::string> args = {"convert", dir.file("in.fit"), dir.file("out.tif"), "-q"};
    if (!c.layers.empty()) args.insert(args.end(), {"--layers", c.layers});
    runOk(args);
    fithost_test::TiffHandle tif = fithost_test::openTiffForReading(dir.file("out.tif"));
    ASSERT_TRUE(tif);
    uint16_t photometric = 0, extraCount = 0;
    uint16_t* extra = nullptr;
    EXPECT_EQ(TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric), 1);
    EXPECT_EQ(photometric, c.photometric);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    EXPECT_EQ(std::vector<uint16_t>(extra, extra + extraCount), c.extra);
    const std::string xml = gdalMetadataOf(tif.get());
    for (size_t i = 0; i < c.names.size(); ++i) {
      const std::string item = "<Item name=\"DESCRIPTION\" sample=\"" + std::to_string(i) +
                               "\" role=\"description\">" + c.names[i] + "</Item>";
      EXPECT_NE(xml.find(item), std::string::npos) << xml;
    }
    EXPECT_EQ(xml.find("sample=\"" + std::to_string(c.names.size()) + "\""), std::string::npos);
  }
}

// ---- TIFF layout and codecs --------------------------------------------------

// Compressed tiles are made on several threads and written raw in order:
// images of more tiles than wait at once, in the file's tiles and in tiles
// cut from lines, decode to the same pixels, with zeros past the edges.
TEST(TiffLayout, EveryCodecRoundTripsInTilesOfTheFilesSize) {
  struct Case {
    const char* codec = nullptr;
    uint16_t compression = 0;
    int tileWidth = 0, tileHeight = 0;       // of the FIT file
    uint32_t tiffWidth = 0, tiffHeight = 0;  // of the TIFF: TIFF tiles are multiples of 16
    int width = 70, height = 45;
  };
  const Case cases[] = {{"none", COMPRESSION_NONE, 32, 16, 32, 16},
                        {"deflate", COMPRESSION_ADOBE_DEFLATE, 48, 32, 48, 32},
                        {"zstd", COMPRESSION_ZSTD, 16, 64, 16, 64},
                        // Codec names in any case.
                        {"LZW", COMPRESSION_LZW, 8, 8, 16, 16},
                        {"deflate", COMPRESSION_ADOBE_DEFLATE, 16, 16, 16, 16, 301, 133},
                        {"zstd", COMPRESSION_ZSTD, 20, 12, 32, 16, 250, 101},
                        {"lzw", COMPRESSION_LZW, 32, 16, 32, 16, 333, 97}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width));
    fittest::TempDir dir;
    const FitSpec s = specOf(3, 3, 3, c.width, c.height, c.tileWidth, c.tileHeight);
    const FitImage image = fittest::makeImage(s);
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), image));
    runOk({"convert", dir.file("in.fit"), dir.file("out.tif"), "-q", "--compress", c.codec});
    fithost_test::TiffHandle tif = fithost_test::openTiffForReading(dir.file("out.tif"));
    ASSERT_TRUE(tif);
    uint16_t compression = 0;
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, c.compression);
    ASSERT_TRUE(TIFFIsTiled(tif.get()));
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
    EXPECT_EQ(tw, c.tiffWidth);
    EXPECT_EQ(th, c.tiffHeight);
    EXPECT_TRUE(fithost_test::tilePaddingIsZero(tif.get()));
    const std::vector<uint8_t> pixels = fithost_test::tiffPixels(tif.get());
    const auto width = static_cast<size_t>(c.width);
    ASSERT_EQ(pixels.size(), width * c.height * 3 * 2);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int k = 0; k < 3; ++k) {
          uint16_t v = 0;
          std::memcpy(&v, pixels.data() + ((static_cast<size_t>(y) * width + x) * 3 + k) * 2, 2);
          ASSERT_EQ(v, image.at(k, x, y)) << "(" << x << ", " << y << ") channel " << k;
        }
  }
  fittest::TempDir dir;
  ASSERT_TRUE(
      fittest::writeFit(dir.file("in.fit"), fittest::makeImage(specOf(1, 1, 2, 8, 8, 8, 8))));
  const RunResult r =
      runFithost({"convert", dir.file("in.fit"), dir.file("o.tif"), "--compress", "jpeg"});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_NE(r.err.find("none, deflate, zstd or lzw"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.tif")));
}

// Layers whose tile rows together pass what a read holds at once are
// written as planes, a group of layers at a time: in the file's tiles, and in
// tiles cut from lines. The layers whose tiles the file holds decode to their
// samples, the others to zeros. f64 keeps the canvas small; only the first
// layers' tiles are held, so the file is too.
TEST(TiffLayout, ManyLargeLayersGoIntoPlanes) {
  struct Case {
    const char* label;
    int channels, tileWidth, tileHeight;
    uint32_t tiffTileHeight;
    const char* codec;
  };
  const Case cases[] = {{"the file's tiles", 41, 560, 560, 560, "deflate"},
                        {"tiles from lines", 45, 560, 500, 512, "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    FitSpec s = specOf(8, c.channels, 11, 560, 560, c.tileWidth, c.tileHeight);
    s.interleave = 4;  // BSQ, a tile a channel: the held tiles are the first channels'
    const int64_t tilesPerLayer = (560 + c.tileHeight - 1) / c.tileHeight;
    s.tilesPresent = 2 * tilesPerLayer;
    const FitImage image = fittest::makeImage(s);
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), image));
    runOk({"convert", dir.file("in.fit"), dir.file("out.tif"), "-q", "--allow-missing",
           "--compress", c.codec});
    fithost_test::TiffHandle tif = fithost_test::openTiffForReading(dir.file("out.tif"));
    ASSERT_TRUE(tif);
    uint16_t planar = 0, samples = 0;
    uint32_t th = 0;
    TIFFGetField(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
    EXPECT_EQ(planar, PLANARCONFIG_SEPARATE);
    EXPECT_EQ(samples, c.channels);
    EXPECT_EQ(th, c.tiffTileHeight);
    std::vector<double> tile(static_cast<size_t>(TIFFTileSize(tif.get())) / sizeof(double));
    for (const int k : {0, 1, 2, c.channels - 1})
      for (uint32_t y0 = 0; y0 < 560; y0 += th) {
        ASSERT_GT(TIFFReadTile(tif.get(), tile.data(), 0, y0, 0, static_cast<uint16_t>(k)), 0);
        for (uint32_t y = y0; y < std::min<uint32_t>(560, y0 + th); ++y)
          for (uint32_t x = 0; x < 560; x += 7) {
            const double want = k < 2 ? image.at(k, x, y) : 0;
            ASSERT_EQ(tile[(y - y0) * 560 + x], want) << "(" << x << ", " << y << ") layer " << k;
          }
      }
  }
}

// ---- PNG: scaling, u1, layers ------------------------------------------------

double scaled(double v, double lo, double hi) {
  if (std::isnan(v)) return 0;
  const double s = std::round((v - lo) * 255.0 / (hi - lo));
  return std::clamp(s, 0.0, 255.0);
}

TEST(PngScale, EveryTypeMapsOntoEightBitsWithTheRightLimits) {
  struct Case {
    const char* label;
    int pixelType;
    double headerMin, headerMax;     // both 0: the limits come from the samples
    std::vector<std::string> scale;  // after --scale
    double lo, hi;                   // the limits that must be used
  };
  // Samples in the image area are 137 x + 3 y - 3000, shifted by the offset
  // below; floats hold NaN on the diagonal, pixel (0, 0) among them.
  const Case cases[] = {
      {"u16 from samples", 3, 0, 0, {}, 1000, 4890},
      {"u16 from header", 3, 500, 6000, {}, 500, 6000},
      {"u16 limits", 3, 0, 0, {"2000", "3000"}, 2000, 3000},
      {"s16 from samples", 4, 0, 0, {}, -3000, 890},
      {"s16 limits", 4, 0, 0, {"-100", "100"}, -100, 100},
      {"f32 from samples", 7, 0, 0, {}, -2996.625, 890.375},
      {"f32 limits", 7, 0, 0, {"-0.5", "0.5"}, -0.5, 0.5},
      {"f64 from samples", 8, 0, 0, {}, -2996.63, 890.37},
      {"f64 limits", 8, 0, 0, {"-1e3", "1e3"}, -1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    FitSpec s = specOf(c.pixelType, 1, 2, 29, 19, 16, 16);
    s.minimum = c.headerMin;
    s.maximum = c.headerMax;
    const bool isFloat = c.pixelType >= 7;
    const double offset = c.pixelType == 3 ? 4000 : c.pixelType == 7 ? 0.375 : isFloat ? 0.37 : 0;
    const FitImage image = fittest::makeImage(s, insideOnly(s, [&](int, int64_t x, int64_t y) {
                                                if (isFloat && x == y) return kNaN;
                                                return x * 137.0 + y * 3.0 - 3000 + offset;
                                              }));
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), image));
    std::vector<std::string> args = {"convert", dir.file("in.fit"), dir.file("out.png"), "-q",
                                     "--scale"};
    args.insert(args.end(), c.scale.begin(), c.scale.end());
    runOk(args);
    const Picture p = readPicture(dir.file("out.png"), PNG_FORMAT_GRAY);
    ASSERT_EQ(p.pixels.size(), size_t{29} * 19);
    EXPECT_EQ(pngDepthAndColour(dir.file("out.png")), std::make_pair(8, PNG_COLOR_TYPE_GRAY));
    for (int y = 0; y < 19; ++y)
      for (int x = 0; x < 29; ++x)
        ASSERT_EQ(p.pixels[static_cast<size_t>(y) * 29 + x], scaled(image.at(0, x, y), c.lo, c.hi))
            << "(" << x << ", " << y << ") of " << image.at(0, x, y);
  }
}

// --scale takes its limits in one word or two numbers, before or after the
// files, and never a file: the same limits make the same picture however
// they are written, a bare --scale computes them, and what is not two
// limits is a usage error.
TEST(PngScale, LimitsNeverTakeAFile) {
  fittest::TempDir dir;
  const std::string in = dir.file("in.fit");
  ASSERT_TRUE(fittest::writeFit(
      in, fittest::makeImage(specOf(3, 3, 3, 29, 19, 16, 16), [](int k, int64_t x, int64_t y) {
        return int64_t{k} * 900 + x * 97 + y * 31;
      })));
  const struct {
    std::vector<std::string> args;  // "OUT" is the output
    const char* picture;            // the same name, the same picture; null: refused
    const char* says;
  } cases[] = {
      {{"--scale", in, "OUT", "--layers", "0"}, "computed", ""},
      {{in, "OUT", "--layers", "0", "--scale"}, "computed", ""},
      {{"--scale", "0,4095", in, "OUT", "--layers", "0"}, "0 to 4095", ""},
      {{"--scale", "0", "4095", in, "OUT", "--layers", "0"}, "0 to 4095", ""},
      {{in, "OUT", "--scale=0,4095", "--layers", "0"}, "0 to 4095", ""},
      {{in, "OUT", "--layers", "0", "--scale", "-1e3", "4095"}, "-1000 to 4095", ""},
      {{"--scale", "-1000,4095", in, "OUT", "--layers", "0"}, "-1000 to 4095", ""},
      {{"--scale", "7", in, "OUT"}, nullptr, "--scale takes two limits, LO,HI or LO HI, not 7"},
      {{in, "OUT", "--scale", "5,1"}, nullptr, "LO below HI, not 5,1"},
      {{in, "OUT", "--scale=0,abc"}, nullptr, "not 0,abc"},
  };
  std::map<std::string, std::string> pictures;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"convert", "-q"};
    for (const std::string& a : c.args) args.push_back(a == "OUT" ? dir.file("out.png") : a);
    SCOPED_TRACE(::testing::PrintToString(args));
    std::filesystem::remove(dir.file("out.png"));
    const RunResult r = runFithost(args);
    if (!c.picture) {
      EXPECT_EQ(r.status, 2) << describe(r);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
      continue;
    }
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string bytes = fithost_test::slurp(dir.file("out.png"));
    if (pictures.contains(c.picture)) {
      EXPECT_EQ(bytes, pictures[c.picture]) << c.picture;
    }
    pictures.emplace(c.picture, bytes);
  }
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_NE(pictures["computed"], pictures["0 to 4095"]);
  EXPECT_NE(pictures["0 to 4095"], pictures["-1000 to 4095"]);
}

TEST(PngScale, TypesPngCannotHoldAreRefusedWithAHintAtScale) {
  fittest::TempDir dir;
  for (int type : {2, 4, 5, 6, 7, 8}) {
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"),
                                  fittest::makeImage(specOf(type, 1, 2, 10, 10, 16, 16))));
    const RunResult r = runFithost({"convert", dir.file("in.fit"), dir.file("out.png")});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("--scale"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
  }
  for (const auto& words : std::vector<std::vector<std::string>>{{"1"}, {"5", "5"}, {"a", "b"}}) {
    std::vector<std::string> args = {"convert", dir.file("in.fit"), dir.file("out.png"), "--scale"};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(runFithost(args).status, 2) << words.size();
  }
}

TEST(PngLayers, OneBitIsOneBitGreyAndFourLayersNeedAlpha) {
  fittest::TempDir dir;
  const FitImage bits = fittest::makeImage(specOf(0, 1, 2, 21, 13, 16, 16));
  ASSERT_TRUE(fittest::writeFit(dir.file("u1.fit"), bits));
  runOk({"convert", dir.file("u1.fit"), dir.file("u1.png"), "-q"});
  EXPECT_EQ(pngDepthAndColour(dir.file("u1.png")), std::make_pair(1, PNG_COLOR_TYPE_GRAY));
  const Picture p = readPicture(dir.file("u1.png"), PNG_FORMAT_GRAY);
  ASSERT_EQ(p.pixels.size(), size_t{21} * 13);
  int ones = 0;
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 21; ++x) {
      ones += bits.at(0, x, y) != 0;
      ASSERT_EQ(p.pixels[static_cast<size_t>(y) * 21 + x], bits.at(0, x, y) ? 255 : 0);
    }
  EXPECT_GT(ones, 0);
}

// Layers a PNG cannot take are refused with a --layers hint, and the hint
// draws a picture: red, green and blue by name where the file has them.
TEST(PngLayers, TheHintForLayersAPngCannotTakeDrawsARightPicture) {
  const struct {
    const char* label;
    int colourModel, channels;
    const char* layers;  // --layers of the refused run; null: all
    const char* hint;
    int pngColour;  // of the picture the hint draws
  } cases[] = {
      {"CMYK", 8, 4, nullptr, "Red,Green,Blue", PNG_COLOR_TYPE_RGB},
      {"six channels without a colour", 0, 6, nullptr, "0", PNG_COLOR_TYPE_GRAY},
      {"five luminances", 11, 5, nullptr, "0", PNG_COLOR_TYPE_GRAY},
      {"two luminances", 11, 2, nullptr, "0", PNG_COLOR_TYPE_GRAY},
      {"black and red chosen", 8, 4, "Black,Red", "3", PNG_COLOR_TYPE_GRAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    ASSERT_TRUE(fittest::writeFit(
        dir.file("in.fit"),
        fittest::makeImage(specOf(1, c.channels, c.colourModel, 20, 10, 16, 16))));
    std::vector<std::string> args = {"convert", dir.file("in.fit"), dir.file("out.png")};
    if (c.layers) args.insert(args.end(), {"--layers", c.layers});
    const RunResult r = runFithost(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(std::string("--layers ") + c.hint + " or write a .tif"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
    runOk({"convert", dir.file("in.fit"), dir.file("out.png"), "-q", "--layers", c.hint});
    EXPECT_EQ(pngDepthAndColour(dir.file("out.png")).second, c.pngColour);
  }
}

// A tall picture is deflated in several strips at once, which join into one
// stream: every sample decodes as it was, 8 and 16 bits, the lines at the
// strips' seams filtered against the line above them.
TEST(PngStrips, SeveralStripsDecodeToEverySample) {
  const struct {
    const char* label{};
    FitSpec fitSpec;
    uint32_t format{};
  } cases[] = {{"u8 RGB", specOf(1, 3, 3, 700, 2300, 256, 256), PNG_FORMAT_RGB},
               {"u16 grey", specOf(3, 1, 2, 1100, 2000, 256, 256), PNG_FORMAT_LINEAR_Y}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    const FitSpec& s = c.fitSpec;
    const FitImage image = fittest::makeImage(s);
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), image));
    runOk({"convert", dir.file("in.fit"), dir.file("out.png"), "-q"});
    const Picture p = readPicture(dir.file("out.png"), c.format);
    const size_t bytes = s.pixelType == 3 ? 2 : 1;
    ASSERT_EQ(p.pixels.size(), size_t(s.width) * s.height * s.channels * bytes);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x)
        for (int k = 0; k < s.channels; ++k) {
          const size_t at = (static_cast<size_t>(y) * s.width + x) * s.channels + k;
          uint16_t got = p.pixels[at];
          if (bytes == 2) std::memcpy(&got, &p.pixels[at * 2], 2);
          ASSERT_EQ(got, image.at(k, x, y)) << "(" << x << ", " << y << ") sample " << k;
        }
  }
}

// ---- info --stats ------------------------------------------------------------

struct Expected {
  double minimum, maximum, mean, deviation;
  int64_t nans;
};

// Two passes over the image area: the mean, then the spread about it.
Expected expectedStatistics(const FitImage& image, int k) {
  const FitSpec& s = image.fitSpec;
  Expected e{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0,
             0, 0};
  double sum = 0;
  int64_t n = 0;
  for (int64_t y = 0; y < s.height; ++y)
    for (int64_t x = 0; x < s.width; ++x) {
      const double v = image.at(k, x, y);
      if (std::isnan(v)) {
        ++e.nans;
        continue;
      }
      e.minimum = std::min(e.minimum, v);
      e.maximum = std::max(e.maximum, v);
      sum += v;
      ++n;
    }
  e.mean = sum / static_cast<double>(n);
  double squares = 0;
  for (int64_t y = 0; y < s.height; ++y)
    for (int64_t x = 0; x < s.width; ++x)
      if (const double v = image.at(k, x, y); !std::isnan(v))
        squares += (v - e.mean) * (v - e.mean);
  e.deviation = std::sqrt(squares / static_cast<double>(n));
  return e;
}

TEST(InfoStats, AgreeWithAnIndependentComputation) {
  struct Case {
    const char* label{};
    FitSpec fitSpec;
    bool nans{};
  };
  const Case cases[] = {{"u8 rgb", specOf(1, 3, 3, 45, 30, 16, 16), false},
                        {"u1", specOf(0, 1, 2, 33, 17, 32, 8), false},
                        {"s16", specOf(4, 1, 2, 29, 19, 16, 16), false},
                        {"u32", specOf(5, 1, 2, 29, 19, 16, 16), false},
                        {"f32 with NaN", specOf(7, 2, 11, 29, 19, 16, 16), true},
                        {"f64 with NaN", specOf(8, 1, 2, 40, 9, 16, 16), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    const FitSpec& s = c.fitSpec;
    const FitImage image =
        fittest::makeImage(s, insideOnly(s, [&](int k, int64_t x, int64_t y) {
                             if (c.nans && (x + y) % 7 == 0) return kNaN;
                             return fittest::defaultPattern(s.pixelType, k, x, y);
                           }));
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), image));
    const nlohmann::json j =
        nlohmann::json::parse(runOk({"info", dir.file("in.fit"), "--json", "--stats"}).out);
    ASSERT_EQ(j["statistics"].size(), static_cast<size_t>(s.channels));
    for (int k = 0; k < s.channels; ++k) {
      const Expected e = expectedStatistics(image, k);
      const nlohmann::json& got = j["statistics"][k];
      EXPECT_EQ(got["minimum"].get<double>(), e.minimum);
      EXPECT_EQ(got["maximum"].get<double>(), e.maximum);
      EXPECT_NEAR(got["mean"].get<double>(), e.mean, 1e-9 * (1 + std::fabs(e.mean)));
      EXPECT_NEAR(got["standard_deviation"].get<double>(), e.deviation, 1e-9 * (1 + e.deviation));
      EXPECT_EQ(got["nan_count"].get<int64_t>(), e.nans);
      EXPECT_EQ(got["count"].get<int64_t>(), int64_t{s.width} * s.height - e.nans);
    }
    const RunResult text = runOk({"info", dir.file("in.fit"), "--stats"});
    EXPECT_NE(text.out.find("Statistics:"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("std dev"), std::string::npos) << text.out;
  }
}

// Samples that are not finite numbers: the text names inf and nan (never
// "-nan"), and JSON gives null for each such value and names it in
// not_finite, as arithmetic gives it: one infinity makes the mean infinite,
// both signs make it NaN, and either makes the deviation NaN.
TEST(InfoStats, NameValuesThatAreNotFinite) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    int pixelType;
    std::function<double(int64_t, int64_t)> value;
    const char* text;  // the statistics line, after the layer's name
    nlohmann::json notFinite;
  };
  const Case cases[] = {
      {"f32, one +Inf",
       7,
       [&](int64_t x, int64_t y) { return x == 3 && y == 2 ? kInf : x + y; },
       "minimum 0, maximum inf, mean inf, std dev nan, 0 NaN",
       {{"maximum", "inf"}, {"mean", "inf"}, {"standard_deviation", "nan"}}},
      {"f64, both infinities and NaNs",
       8,
       [&](int64_t x, int64_t y) {
         return x == 0 && y == 0 ? -kInf : x == 1 && y == 0 ? kInf : y == 3 ? kNaN : 1.5;
       },
       "minimum -inf, maximum inf, mean nan, std dev nan, 9 NaN",
       {{"minimum", "-inf"}, {"maximum", "inf"}, {"mean", "nan"}, {"standard_deviation", "nan"}}},
      {"f32, NaN only",
       7,
       [&](int64_t, int64_t) { return kNaN; },
       "no numbers, 54 NaN",
       {{"minimum", "nan"}, {"maximum", "nan"}, {"mean", "nan"}, {"standard_deviation", "nan"}}},
      {"f64, finite", 8, [&](int64_t x, int64_t) { return x; },
       "minimum 0, maximum 8, mean 4, std dev 2.5819888974716112, 0 NaN", nlohmann::json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    const FitSpec s = specOf(c.pixelType, 1, 2, 9, 6, 8, 8);
    const FitImage image = fittest::makeImage(
        s, insideOnly(s, [&](int, int64_t x, int64_t y) { return c.value(x, y); }));
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), image));
    const std::string text = runOk({"info", dir.file("in.fit"), "--stats"}).out;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("-nan"), std::string::npos) << text;
    const std::string json = runOk({"info", dir.file("in.fit"), "--json", "--stats"}).out;
    const nlohmann::json got = nlohmann::json::parse(json)["statistics"][0];
    EXPECT_EQ(got["not_finite"], c.notFinite) << got;
    for (const char* key : {"minimum", "maximum", "mean", "standard_deviation"})
      EXPECT_EQ(got[key].is_null(), c.notFinite.contains(key)) << key;
  }
}

// Tiles a file lacks hold zeros: the statistics count them unread, layer
// group by layer group, and agree with those of a whole copy whose missing
// tiles were read as zeros. A header alone is all zeros.
TEST(InfoStats, CountMissingTilesAsZeros) {
  struct Case {
    const char* label;
    int interleave;
    int channels;
    int64_t tilesPresent;
  };
  const Case cases[] = {{"BIP, more layers than a group", 1, 300, 3},
                        {"BSQ, half the layers' tiles", 4, 6, 10},
                        {"BIL, a header only", 2, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fittest::TempDir dir;
    FitSpec s = specOf(1, c.channels, 11, 21, 13, 8, 8);
    s.interleave = c.interleave;
    s.tilesPresent = c.tilesPresent;
    s.extraBytes = 100;  // part of a tile: a header alone is too short to open
    ASSERT_TRUE(fittest::writeFit(dir.file("in.fit"), fittest::makeImage(s)));
    runOk({"convert", dir.file("in.fit"), dir.file("whole.fit"), "--allow-missing", "-q"});
    const nlohmann::json lacking = nlohmann::json::parse(
        runOk({"info", dir.file("in.fit"), "--json", "--stats", "--allow-missing", "-q"}).out);
    const nlohmann::json whole =
        nlohmann::json::parse(runOk({"info", dir.file("whole.fit"), "--json", "--stats"}).out);
    ASSERT_EQ(lacking["statistics"].size(), static_cast<size_t>(c.channels));
    for (int k = 0; k < c.channels; ++k) {
      const nlohmann::json& got = lacking["statistics"][k];
      const nlohmann::json& want = whole["statistics"][k];
      SCOPED_TRACE("layer " + std::to_string(k));
      for (const char* exact : {"name", "minimum", "maximum", "count", "nan_count"})
        ASSERT_EQ(got[exact], want[exact]) << exact;
      for (const char* near : {"mean", "standard_deviation"})
        ASSERT_NEAR(got[near].get<double>(), want[near].get<double>(),
                    1e-12 * (1 + std::fabs(want[near].get<double>())))
            << near;
    }
    if (c.tilesPresent == 0)
      for (const nlohmann::json& layer : lacking["statistics"]) {
        EXPECT_EQ(layer["maximum"].get<double>(), 0);
        EXPECT_EQ(layer["count"].get<int64_t>(), 21 * 13);
      }
  }
}

}  // namespace
