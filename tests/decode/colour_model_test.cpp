// The tile block read by colour model: inversion, HSV and CMYK conversion,
// direct models, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "format/colour_models.h"
#include "format/layout.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using fittest::OpenFit;
using fittest::Printed;
using fittest::printedBy;

using enum fittest::PixelTypeIndex;

bool isFloatType(int t) { return t >= 7; }

// Largest value of a pixel type: what the host's conversions normalise by.
double typeTop(int t) {
  static constexpr double kTop[] = {1, 255, 127, 65535, 32767, 4294967295.0, 2147483647.0, 1, 1};
  return kTop[t];
}

// The channel block the readers deliver, as doubles.
std::vector<double> channelTile(const fittest::FitImage& image, int k, int r, int c) {
  const int t = image.fitSpec.pixelType;
  const std::vector<uint8_t> bytes = fittest::expectedBlock(image, k, r, c);
  const size_t width = static_cast<size_t>(fittest::bytesPerSample(t));
  std::vector<double> values(bytes.size() / width);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint8_t* p = &bytes[i * width];
    auto load = [p]<class T>(T) {
      T v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v);
    };
    static constexpr int8_t s8 = 0;
    switch (t) {
      case kU1:
      case kU8:
        values[i] = load(uint8_t{});
        break;
      case kS8:
        values[i] = load(s8);
        break;
      case kU16:
        values[i] = load(uint16_t{});
        break;
      case kS16:
        values[i] = load(int16_t{});
        break;
      case kU32:
        values[i] = load(uint32_t{});
        break;
      case kS32:
        values[i] = load(int32_t{});
        break;
      case kF32:
        values[i] = load(float{});
        break;
      default:
        values[i] = load(double{});
        break;
    }
  }
  return values;
}

template <class T>
void put(std::vector<uint8_t>& out, size_t i, T v) {
  std::memcpy(&out[i * sizeof(T)], &v, sizeof(T));
}

// Values into the pixel type as the host's f64 conversion stores them:
// rounded to nearest and clamped for integers.
std::vector<uint8_t> encodeRounded(int t, const std::vector<double>& values) {
  std::vector<uint8_t> out(values.size() * static_cast<size_t>(fittest::bytesPerSample(t)));
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    auto fit = [v](double lo, double hi) {
      return std::isnan(v) ? 0 : std::clamp(std::round(v), lo, hi);
    };
    switch (t) {
      case kU1:  // u1 is a byte in a pixel block
      case kU8:
        put(out, i, static_cast<uint8_t>(fit(0, 255)));
        break;
      case kS8:
        put(out, i, static_cast<int8_t>(fit(-128, 127)));
        break;
      case kU16:
        put(out, i, static_cast<uint16_t>(fit(0, 65535)));
        break;
      case kS16:
        put(out, i, static_cast<int16_t>(fit(-32768, 32767)));
        break;
      case kF32:
        put(out, i, static_cast<float>(v));
        break;
      case kF64:
        put(out, i, v);
        break;
      default:
        ADD_FAILURE() << "type not used here";
    }
  }
  return out;
}

// Inversion against the maximum: truncated toward zero, 8 and 16 bits keep the low bits.
std::vector<uint8_t> encodeInverted(int t, double maximum, const std::vector<double>& values) {
  std::vector<uint8_t> out(values.size() * static_cast<size_t>(fittest::bytesPerSample(t)));
  for (size_t i = 0; i < values.size(); ++i) {
    const double d = maximum - values[i];
    const auto low = static_cast<uint32_t>(static_cast<int32_t>(std::trunc(d)));
    switch (t) {
      case kU1:
        put(out, i, static_cast<uint8_t>(values[i] == 0 ? 1 : 0));
        break;
      case kU8:
        put(out, i, static_cast<uint8_t>(low));
        break;
      case kS8:
        put(out, i, static_cast<int8_t>(low));
        break;
      case kU16:
        put(out, i, static_cast<uint16_t>(low));
        break;
      case kS16:
        put(out, i, static_cast<int16_t>(low));
        break;
      case kF32:
        put(out, i, static_cast<float>(d));
        break;
      case kF64:
        put(out, i, d);
        break;
      default:
        ADD_FAILURE() << "type not used here";
    }
  }
  return out;
}

// A sample as the host's HSV operation takes it: a fraction of its type's top, in 0..1.
double fraction(int t, double v) {
  if (!isFloatType(t)) v /= typeTop(t);
  return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

// HSV to RGB with hue in 0..1 once round the circle, six sectors.
double hsvComponent(double h, double s, double v, int component) {
  double h6 = h * 6.0 >= 6.0 ? 0.0 : h * 6.0;
  const int sector = static_cast<int>(std::floor(h6));
  const double f = h6 - sector;
  const double p = v * (1 - s), q = v * (1 - s * f), u = v * (1 - s * (1 - f));
  const double rgb[6][3] = {{v, u, p}, {q, v, p}, {p, v, u}, {p, q, v}, {u, p, v}, {v, p, q}};
  return rgb[sector][component];
}

using Expect = std::function<std::vector<uint8_t>(const fittest::FitImage&, int k, int r, int c)>;

Expect asStored() {
  return [](const fittest::FitImage& image, int k, int r, int c) {
    return fittest::expectedBlock(image, k, r, c);
  };
}

Expect inverted() {
  return [](const fittest::FitImage& image, int k, int r, int c) {
    return encodeInverted(image.fitSpec.pixelType, image.fitSpec.maximum,
                          channelTile(image, k, r, c));
  };
}

Expect hsvToRgb() {
  return [](const fittest::FitImage& image, int k, int r, int c) {
    const int t = image.fitSpec.pixelType;
    const auto h = channelTile(image, 0, r, c), s = channelTile(image, 1, r, c),
               v = channelTile(image, 2, r, c);
    std::vector<double> out(h.size());
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = hsvComponent(fraction(t, h[i]), fraction(t, s[i]), fraction(t, v[i]), k) * 255.0;
    return encodeRounded(t, out);
  };
}

Expect cmykToRgb() {
  return [](const fittest::FitImage& image, int k, int r, int c) {
    const int t = image.fitSpec.pixelType;
    if (k == 3) return fittest::expectedBlock(image, 3, r, c);
    const auto cyan = channelTile(image, k, r, c), black = channelTile(image, 3, r, c);
    const double top = typeTop(t);
    std::vector<double> out(cyan.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = (top - cyan[i]) * (top - black[i]) / top;
    return encodeRounded(t, out);
  };
}

// Floats of HSV files: fractions, with some outside 0..1 to meet the clamp.
double unitPattern(int k, int64_t x, int64_t y) {
  return static_cast<double>((int64_t{k} * 37 + x * 11 + y * 7) % 29) / 23.0 - 0.1;
}

struct ModelCase {
  const char* name;
  fittest::FitSpec fitSpec;  // its image size and tiles come from fixtureFor
  Expect expect;
  fittest::Pattern pattern = {};
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ModelCase>& modelCases() {
  static const std::vector<ModelCase> cases = {
      {"luminance_inverted_u8",
       {.pixelType = kU8,
        .interleave = fit::kInterleaveBSQ,
        .colourModel = fit::kModelLuminanceInverted,
        .maximum = 255},
       inverted()},
      {"luminance_inverted_s16_wraps",
       {.pixelType = kS16,
        .interleave = fit::kInterleaveBSQ,
        .colourModel = fit::kModelLuminanceInverted,
        .maximum = 1000},
       inverted()},
      {"luminance_inverted_u8_missing_tiles_are_max",
       {.pixelType = kU8,
        .interleave = fit::kInterleaveBSQ,
        .colourModel = fit::kModelLuminanceInverted,
        .maximum = 255,
        .tilesPresent = 3},
       inverted()},
      {"cmy_inverted_u16_wraps",
       {.pixelType = kU16,
        .interleave = fit::kInterleaveBIP,
        .channels = 3,
        .colourModel = fit::kModelCmy,
        .maximum = 1000},
       inverted()},
      {"cmy_inverted_s8_truncates_toward_zero",
       {.pixelType = kS8,
        .interleave = fit::kInterleaveBIL,
        .channels = 3,
        .colourModel = fit::kModelCmy,
        .maximum = 10.7},
       inverted()},
      {"cmy_inverted_u1",
       {.pixelType = kU1,
        .interleave = fit::kInterleaveBIL,
        .channels = 3,
        .colourModel = fit::kModelCmy},
       inverted()},
      {"cmy_inverted_f64",
       {.pixelType = kF64,
        .interleave = fit::kInterleaveBSQ,
        .channels = 3,
        .colourModel = fit::kModelCmy,
        .maximum = 1.5},
       inverted()},
      {"luminance_direct",
       {.pixelType = kU16, .interleave = fit::kInterleaveBSQ, .colourModel = fit::kModelLuminance},
       asStored()},
      {"bgr_direct",
       {.pixelType = kS16,
        .interleave = fit::kInterleaveBIP,
        .channels = 3,
        .colourModel = fit::kModelRgb},
       asStored()},
      {"rgb_reversed_direct",
       {.pixelType = kF32,
        .interleave = fit::kInterleaveBIL,
        .channels = 3,
        .colourModel = fit::kModelBgr},
       asStored()},
      {"luminance_any_count",
       {.pixelType = kU8,
        .interleave = fit::kInterleaveBSQ,
        .channels = 5,
        .colourModel = fit::kModelLuminances},
       asStored()},
      {"hsv_u8",
       {.pixelType = kU8,
        .interleave = fit::kInterleaveBSQ,
        .channels = 3,
        .colourModel = fit::kModelHsv},
       hsvToRgb()},
      {"hsv_u16_bip",
       {.pixelType = kU16,
        .interleave = fit::kInterleaveBIP,
        .channels = 3,
        .colourModel = fit::kModelHsv},
       hsvToRgb()},
      {"hsv_s8_bil",
       {.pixelType = kS8,
        .interleave = fit::kInterleaveBIL,
        .channels = 3,
        .colourModel = fit::kModelHsv},
       hsvToRgb()},
      {"hsv_f32_clamped",
       {.pixelType = kF32,
        .interleave = fit::kInterleaveBSQ,
        .channels = 3,
        .colourModel = fit::kModelHsv},
       hsvToRgb(),
       unitPattern},
      {"cmyk_u8",
       {.pixelType = kU8,
        .interleave = fit::kInterleaveBSQ,
        .channels = 4,
        .colourModel = fit::kModelCmyk},
       cmykToRgb()},
      {"cmyk_u16_five_channels_bip",
       {.pixelType = kU16,
        .interleave = fit::kInterleaveBIP,
        .channels = 5,
        .colourModel = fit::kModelCmyk},
       cmykToRgb()},
      {"cmyk_f64",
       {.pixelType = kF64,
        .interleave = fit::kInterleaveBIL,
        .channels = 4,
        .colourModel = fit::kModelCmyk},
       cmykToRgb(),
       unitPattern},
  };
  return cases;
}

// fitSpec in a 20 x 9 image of 8 x 4 tiles: 3 x 3 tiles, the last column and row partial.
fittest::FitSpec fixtureFor(fittest::FitSpec fitSpec) {
  fitSpec.width = 20;
  fitSpec.height = 9;
  fitSpec.tileWidth = 8;
  fitSpec.tileHeight = 4;
  return fitSpec;
}

class ColourModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ColourModelTest, EveryLayerOfEveryTile) {
  const ModelCase& m = GetParam();
  const int32_t model = m.fitSpec.colourModel;
  const fittest::FitImage image = fittest::makeImage(fixtureFor(m.fitSpec), m.pattern);
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("m.fit"), image));

  const int64_t liveBefore = kmsc_TestLiveBlocks();
  {
    OpenFit fit(dir.file("m.fit"));
    ASSERT_NE(fit.file(), nullptr);
    std::vector<uint8_t> block;
    const auto printed = printedBy([&] {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          for (int k = 0; k < m.fitSpec.channels; ++k) {
            if (model == fit::kModelHsv || model == fit::kModelCmy || model == fit::kModelCmyk) {
              if (k > (model == fit::kModelCmyk ? 3 : 2))
                continue;  // no layer beyond the named ones
            }
            ASSERT_EQ(fit.read(k, r, c, block), 0);
            ASSERT_EQ(block, m.expect(image, k, r, c))
                << "tile " << r << "," << c << " layer " << k;
            // The largest sample of each whole channel tile goes to the conversion.
            std::vector<int> scalarChannels;
            if (model == fit::kModelHsv) scalarChannels = {2, 0, 1};
            if (model == fit::kModelCmyk && k != 3) scalarChannels = {k, 3};
            for (size_t i = 0; i < scalarChannels.size(); ++i) {
              const auto values = channelTile(image, scalarChannels[i], r, c);
              EXPECT_EQ(kgda_TestLastScalar(int32_t(i)),
                        *std::max_element(values.begin(), values.end()));
            }
          }
    });
    EXPECT_TRUE(printed.empty()) << printed.front();
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), liveBefore);
}

INSTANTIATE_TEST_SUITE_P(Models, ColourModelTest, testing::ValuesIn(modelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColourModel, BlackLayerIsStoredWithoutConversion) {
  const fittest::FitImage image = fittest::makeImage(fixtureFor({.pixelType = kU8,
                                                                 .interleave = fit::kInterleaveBSQ,
                                                                 .channels = 4,
                                                                 .colourModel = fit::kModelCmyk}));
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("k.fit"), image));
  OpenFit fit(dir.file("k.fit"));
  const int64_t operations = kgda_TestOperationCount();
  std::vector<uint8_t> block;
  ASSERT_EQ(fit.read(3, 1, 2, block), 0);
  EXPECT_EQ(block, fittest::expectedBlock(image, 3, 1, 2));
  EXPECT_EQ(kgda_TestOperationCount(), operations);
}

struct Refusal {
  int32_t model;
  int32_t channels;
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* out) {
  *out << "model " << r.model << " with " << r.channels << " channels";
}

class RefusalTest : public testing::TestWithParam<Refusal> {};

// Refused before anything is read: -1, one report, the destination untouched.
TEST_P(RefusalTest, ReportsAndLeavesTheBlock) {
  const Refusal& refusal = GetParam();
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("r.fit"),
                                fittest::makeImage(fixtureFor({.pixelType = kU8,
                                                               .interleave = fit::kInterleaveBSQ,
                                                               .channels = refusal.channels,
                                                               .colourModel = refusal.model}))));
  OpenFit fit(dir.file("r.fit"));
  ASSERT_NE(fit.file(), nullptr);
  const int64_t reads = kfio_TestReadDirectCount();
  std::vector<uint8_t> block;
  int result = 0;
  const auto printed = printedBy([&] { result = fit.read(0, 0, 0, block, 0x5A); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, (std::vector<Printed>{{"fitRasterBlockRead", refusal.message}}));
  EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0x5A));
  EXPECT_EQ(kfio_TestReadDirectCount(), reads);
}

INSTANTIATE_TEST_SUITE_P(
    LayerCounts, RefusalTest,
    testing::Values(Refusal{fit::kModelLuminanceInverted, 2,
                            "Incorrect number of layers for RGB data"},
                    Refusal{fit::kModelLuminance, 3, "Incorrect number of layers for RGB data"},
                    Refusal{fit::kModelRgb, 4, "Incorrect number of layers for BGR data"},
                    Refusal{fit::kModelHsv, 2, "Incorrect number of layers for HSV data"},
                    Refusal{fit::kModelCmy, 4, "Incorrect number of layers for CYM data"},
                    Refusal{fit::kModelCmyk, 3, "Incorrect number of layers for CMYK data"},
                    Refusal{fit::kModelBgr, 1, "Incorrect number of layers for RGB data"},
                    Refusal{fit::kModelRgba, 3, "Incorrect number of layers for RGBA data"},
                    Refusal{fit::kModelAbgr, 1, "Incorrect number of layers for ABGR data"},
                    Refusal{fit::kModelLuminanceAlpha, 3,
                            "Incorrect number of layers for luminance and alpha data"},
                    Refusal{4, 3, "Unsupported color model"},
                    Refusal{12, 1, "Unsupported color model"},
                    Refusal{-1, 1, "Unsupported color model"}));

// Positions outside the grid are refused; in BSQ they would land in another channel's tiles.
TEST(BlockRead, RefusesTilesAndChannelsOutsideTheGrid) {
  const fittest::FitImage image =
      fittest::makeImage(fixtureFor({.pixelType = kU8,
                                     .interleave = fit::kInterleaveBSQ,
                                     .channels = 3,
                                     .colourModel = fit::kModelLuminances}));  // 3 x 3 tiles
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("g.fit"), image));
  OpenFit fit(dir.file("g.fit"));
  ASSERT_NE(fit.file(), nullptr);
  struct Position {
    int k, r, c;
  };
  for (Position p : {Position{0, 3, 0}, Position{0, 0, 3}, Position{0, -1, 0}, Position{0, 0, -1},
                     Position{3, 0, 0}, Position{-1, 0, 0}}) {
    std::vector<uint8_t> block(fit.blockBytes(), 0x5A);
    void* destination = block.data();
    int result = 0;
    const auto printed = printedBy(
        [&] { result = fit::fitRasterBlockRead(fit.file(), p.k, p.r, p.c, &destination); });
    EXPECT_EQ(result, -1) << p.k << " " << p.r << " " << p.c;
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].routine, "fitRasterBlockRead");
    EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0x5A));
  }
}

// A file whose header lists no channels: a model that accepts any channel
// count still refuses a channel the file does not have.
TEST(BlockRead, AFileWithoutChannelsRefusesTheChannelByName) {
  struct Case {
    int32_t model{};
    Printed report;
  };
  const Case cases[] = {
      {fit::kModelLuminances, {"fitRasterBlockRead", "Channel 0 outside the file's channels"}},
      {fit::kModelLuminance, {"fitRasterBlockRead", "Incorrect number of layers for RGB data"}},
  };
  for (const Case& c : cases) {
    const fittest::FitSpec fixture{.channels = 0, .colourModel = c.model};
    // A few bytes past the header, so that the open reads it.
    std::vector<uint8_t> bytes = fittest::headerBytes(fixture);
    bytes.resize(bytes.size() + 16, 0);
    fittest::TempDir dir;
    ASSERT_TRUE(fittest::writeBytes(dir.file("none.fit"), bytes));
    FitFile* file = fitFileOpen(dir.file("none.fit").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->channelCount, 0);
    std::vector<uint8_t> block(64, 0x5A);
    void* destination = block.data();
    int result = 0;
    const auto printed =
        printedBy([&] { result = fit::fitRasterBlockRead(file, 0, 0, 0, &destination); });
    EXPECT_EQ(result, -1) << "model " << c.model;
    EXPECT_EQ(printed, std::vector<Printed>{c.report}) << "model " << c.model;
    EXPECT_EQ(block, std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(fitFileClose(file), 0);
  }
}

}  // namespace
