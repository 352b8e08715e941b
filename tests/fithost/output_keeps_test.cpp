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
#include <limits>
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
  for (int j = 0; j < kH; ++j)
    for (int i = 0; i < kW; ++i) {
      double x = i, y = j;
      ASSERT_TRUE(GTIFImageToPCS(gtif.get(), &x, &y));
      ASSERT_EQ(k[0] * x + k[1] * y + k[2], i) << "pixel (" << i << ", " << j << ")";
      ASSERT_EQ(k[3] * x + k[4] * y + k[5], j) << "pixel (" << i << ", " << j << ")";
    }
  // Pixel index (i, j) is the map point of that pixel's centre, and nothing
  // claims a coordinate system.
  uint16_t rasterType = 0, modelType = 0;
  EXPECT_EQ(GTIFKeyGet(gtif.get(), GTRasterTypeGeoKey, &rasterType, 0, 1), 1);
  EXPECT_EQ(rasterType, RasterPixelIsPoint);
  EXPECT_EQ(GTIFKeyGet(gtif.get(), GTModelTypeGeoKey, &modelType, 0, 1), 0);
  uint16_t count = 0;
  double* values = nullptr;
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

// A GIS reader's view: GDAL's geotransform (pixel corners) places each pixel
// centre where the transform says, and the bands carry the layer names.
TEST(GisReader, GdalFindsTheGeotransformAndBandNamesOfEverySpace) {
  if (std::system("command -v gdalinfo > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "gdalinfo is not installed";
  for (const SpaceCase& c : kSpaces) {
    fittest::TempDir dir;
    writePositionFile(dir.file("in.fit"), c);
    runOk({"convert", dir.file("in.fit"), dir.file("out.tif"), "-q"});
    const std::string command = "GDAL_SKIP=FIT gdalinfo -json '" + dir.file("out.tif") + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << text;
    const nlohmann::json j = nlohmann::json::parse(text);
    const std::vector<double> gt = j["geoTransform"].get<std::vector<double>>();
    const Coefficients& k = c.coefficients;
    for (auto [i, jj] : {std::pair{0, 0}, {kW - 1, 0}, {0, kH - 1}, {11, 7}}) {
      const double x = gt[0] + (i + 0.5) * gt[1] + (jj + 0.5) * gt[2];
      const double y = gt[3] + (i + 0.5) * gt[4] + (jj + 0.5) * gt[5];
      EXPECT_DOUBLE_EQ(k[0] * x + k[1] * y + k[2], i) << "space " << c.space;
      EXPECT_DOUBLE_EQ(k[3] * x + k[4] * y + k[5], jj) << "space " << c.space;
    }
    ASSERT_EQ(j["bands"].size(), 3u);
    EXPECT_EQ(j["bands"][0]["description"], "Red");
    EXPECT_EQ(j["bands"][2]["description"], "Blue");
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
      {"bgr",
       9,
       3,
       "",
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

TEST(TiffLayout, EveryCodecRoundTripsInTilesOfTheFilesSize) {
  struct Case {
    const char* codec;
    uint16_t compression;
    int tileWidth, tileHeight;       // of the FIT file
    uint32_t tiffWidth, tiffHeight;  // of the TIFF: TIFF tiles are multiples of 16
  };
  const Case cases[] = {{"none", COMPRESSION_NONE, 32, 16, 32, 16},
                        {"deflate", COMPRESSION_ADOBE_DEFLATE, 48, 32, 48, 32},
                        {"zstd", COMPRESSION_ZSTD, 16, 64, 16, 64},
                        {"lzw", COMPRESSION_LZW, 8, 8, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    fittest::TempDir dir;
    const FitSpec s = specOf(3, 3, 3, 70, 45, c.tileWidth, c.tileHeight);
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
    const std::vector<uint8_t> pixels = fithost_test::tiffPixels(tif.get());
    ASSERT_EQ(pixels.size(), size_t{70} * 45 * 3 * 2);
    for (int y = 0; y < 45; ++y)
      for (int x = 0; x < 70; ++x)
        for (int k = 0; k < 3; ++k) {
          uint16_t v = 0;
          std::memcpy(&v, pixels.data() + ((static_cast<size_t>(y) * 70 + x) * 3 + k) * 2, 2);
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

  // Red, Green, Blue and Black: a fourth layer that is not Alpha.
  ASSERT_TRUE(
      fittest::writeFit(dir.file("cmyk.fit"), fittest::makeImage(specOf(1, 4, 8, 20, 10, 16, 16))));
  const RunResult r = runFithost({"convert", dir.file("cmyk.fit"), dir.file("four.png")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("--layers"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("four.png")));
  runOk({"convert", dir.file("cmyk.fit"), dir.file("three.png"), "-q", "--layers", "0,1,2"});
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

}  // namespace
