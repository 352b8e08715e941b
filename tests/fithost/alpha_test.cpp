// End-to-end: convert of files with an Alpha layer (RGBA, ABGR, luminance and
// alpha) and of files stored blue first. The TIFF marks Alpha as unassociated
// alpha beside RGB or grey; the PNG becomes RGBA or grey+alpha; files stored
// BGR or ABGR come out red first; every sample lands where the writer put it.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "run_fithost.h"
#include "support/fit_writer.h"
#include "tiff_read.h"

namespace {

using fithost_test::describe;
using fithost_test::runFithost;
using fittest::FitImage;
using fittest::FitSpec;

constexpr int kW = 37, kH = 23;  // edge tiles both ways in tiles of 16 x 16
constexpr int kRgba = 5, kBgr = 9, kAbgr = 10, kLuminanceAlpha = 13;
constexpr int kU8 = 1, kU16 = 3;

struct AlphaCase {
  const char* name;
  int model;
  int channels;
  int pixelType;
  int interleave;
  const char* layers;           // --layers, or null for every layer in file order
  std::vector<int> source;      // file channel of each output sample
  bool rgb;                     // RGB colour samples, else grey
  std::vector<uint16_t> extra;  // ExtraSamples of the TIFF; none when empty
  int pngColour;                // PNG colour type
};

void PrintTo(const AlphaCase& c, std::ostream* out) { *out << c.name; }

FitImage writeAlphaFile(const std::string& path, const AlphaCase& c) {
  FitSpec s;
  s.colourModel = c.model;
  s.channels = c.channels;
  s.pixelType = c.pixelType;
  s.interleave = c.interleave;
  s.width = kW;
  s.height = kH;
  s.tileWidth = 16;
  s.tileHeight = 16;
  // Each channel its own values, alpha varying across the image.
  FitImage image = fittest::makeImage(s, [](int k, int64_t x, int64_t y) {
    return static_cast<double>((int64_t{k} * 61 + x * 3 + y * 7) % 251);
  });
  EXPECT_TRUE(fittest::writeFit(path, image));
  return image;
}

std::vector<std::string> convertArgs(const std::string& in, const std::string& out,
                                     const AlphaCase& c) {
  std::vector<std::string> args{"convert", in, out, "-q"};
  if (c.layers) args.insert(args.end(), {"--layers", c.layers});
  return args;
}

// Sample (x, y) of output sample i, from the image the writer made.
double expectedAt(const FitImage& image, const AlphaCase& c, size_t i, int x, int y) {
  return image.at(c.source[i], x, y);
}

const AlphaCase kCases[] = {
    {"rgba_u8_bip",
     kRgba,
     4,
     kU8,
     1,
     nullptr,
     {0, 1, 2, 3},
     true,
     {EXTRASAMPLE_UNASSALPHA},
     PNG_COLOR_TYPE_RGB_ALPHA},
    {"rgba_u16_bil",
     kRgba,
     4,
     kU16,
     2,
     nullptr,
     {0, 1, 2, 3},
     true,
     {EXTRASAMPLE_UNASSALPHA},
     PNG_COLOR_TYPE_RGB_ALPHA},
    {"abgr_u8_as_rgba",
     kAbgr,
     4,
     kU8,
     4,
     "Red,Green,Blue,Alpha",
     {3, 2, 1, 0},
     true,
     {EXTRASAMPLE_UNASSALPHA},
     PNG_COLOR_TYPE_RGB_ALPHA},
    {"abgr_u16_in_colour_order",
     kAbgr,
     4,
     kU16,
     1,
     nullptr,
     {3, 2, 1, 0},
     true,
     {EXTRASAMPLE_UNASSALPHA},
     PNG_COLOR_TYPE_RGB_ALPHA},
    {"bgr_u8_in_colour_order", kBgr, 3, kU8, 2, nullptr, {2, 1, 0}, true, {}, PNG_COLOR_TYPE_RGB},
    {"luminance_alpha_u8",
     kLuminanceAlpha,
     2,
     kU8,
     1,
     nullptr,
     {0, 1},
     false,
     {EXTRASAMPLE_UNASSALPHA},
     PNG_COLOR_TYPE_GRAY_ALPHA},
};

class AlphaConvert : public testing::TestWithParam<AlphaCase> {
 protected:
  fittest::TempDir dir;
};

TEST_P(AlphaConvert, TiffMarksAlphaAsUnassociated) {
  const AlphaCase& c = GetParam();
  const FitImage image = writeAlphaFile(dir.file("in.fit"), c);
  const auto r = runFithost(convertArgs(dir.file("in.fit"), dir.file("out.tif"), c));
  ASSERT_EQ(r.status, 0) << describe(r);
  auto tif = fithost_test::openTiffForReading(dir.file("out.tif"));
  ASSERT_TRUE(tif);
  uint16_t photometric = 0, samples = 0;
  ASSERT_EQ(TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric), 1);
  EXPECT_EQ(photometric, c.rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  ASSERT_EQ(TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples), 1);
  ASSERT_EQ(samples, c.source.size());
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  EXPECT_EQ(std::vector<uint16_t>(extra, extra + extraCount), c.extra);

  const std::vector<uint8_t> pixels = fithost_test::tiffPixels(tif.get());
  const size_t width = c.pixelType == kU16 ? 2 : 1;
  ASSERT_EQ(pixels.size(), size_t{kW} * kH * samples * width);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (size_t i = 0; i < samples; ++i) {
        const size_t at = ((static_cast<size_t>(y) * kW + x) * samples + i) * width;
        const unsigned value = width == 2 ? pixels[at] | pixels[at + 1] << 8 : pixels[at];
        ASSERT_EQ(value, expectedAt(image, c, i, x, y))
            << "sample " << i << " at (" << x << ", " << y << ")";
      }
}

// The PNG's colour type from its IHDR, and its rows through libpng as stored
// (8 or 16 bits, the samples of each pixel side by side).
struct PngRows {
  int colourType = -1;
  int depth = 0;
  std::vector<std::vector<uint8_t>> rows;
};

PngRows readPng(const std::string& path) {
  PngRows out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_info(png, info);
    out.colourType = png_get_color_type(png, info);
    out.depth = png_get_bit_depth(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    out.rows.assign(png_get_image_height(png, info), std::vector<uint8_t>(rowBytes));
    for (auto& row : out.rows) png_read_row(png, row.data(), nullptr);
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  std::fclose(f);
  return out;
}

TEST_P(AlphaConvert, PngCarriesAlpha) {
  const AlphaCase& c = GetParam();
  const FitImage image = writeAlphaFile(dir.file("in.fit"), c);
  auto args = convertArgs(dir.file("in.fit"), dir.file("out.png"), c);
  args.push_back("--stored-order");
  const auto r = runFithost(args);
  ASSERT_EQ(r.status, 0) << describe(r);
  const PngRows png = readPng(dir.file("out.png"));
  EXPECT_EQ(png.colourType, c.pngColour);
  const int width = c.pixelType == kU16 ? 2 : 1;
  EXPECT_EQ(png.depth, 8 * width);
  ASSERT_EQ(png.rows.size(), size_t{kH});
  const size_t samples = c.source.size();
  for (int y = 0; y < kH; ++y) {
    ASSERT_EQ(png.rows[y].size(), size_t{kW} * samples * width);
    for (int x = 0; x < kW; ++x)
      for (size_t i = 0; i < samples; ++i) {
        const uint8_t* at = png.rows[y].data() + ((static_cast<size_t>(x) * samples) + i) * width;
        const unsigned value = width == 2 ? at[0] << 8 | at[1] : at[0];  // PNG is big-endian
        ASSERT_EQ(value, expectedAt(image, c, i, x, y))
            << "sample " << i << " at (" << x << ", " << y << ")";
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, AlphaConvert, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
