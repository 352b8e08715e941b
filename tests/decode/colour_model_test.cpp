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
#include "decode/fit_open.h"
#include "support/fit_writer.h"

namespace {

using pixeltest::OpenFit;
using pixeltest::Printed;
using pixeltest::printedBy;

constexpr int kU1 = 0, kU8 = 1, kS8 = 2, kU16 = 3, kS16 = 4, kF32 = 7, kF64 = 8;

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
  const size_t width = size_t(fittest::bytesPerSample(t));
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
      case 5:
        values[i] = load(uint32_t{});
        break;
      case 6:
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
  std::vector<uint8_t> out(values.size() * size_t(fittest::bytesPerSample(t)));
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    auto fit = [v](double lo, double hi) {
      return std::isnan(v) ? 0 : std::clamp(std::round(v), lo, hi);
    };
    switch (t) {
      case kU1:
        put(out, i, uint8_t(fit(0, 255)));
        break;  // u1 is a byte in a pixel block
      case kU8:
        put(out, i, uint8_t(fit(0, 255)));
        break;
      case kS8:
        put(out, i, int8_t(fit(-128, 127)));
        break;
      case kU16:
        put(out, i, uint16_t(fit(0, 65535)));
        break;
      case kS16:
        put(out, i, int16_t(fit(-32768, 32767)));
        break;
      case kF32:
        put(out, i, float(v));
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
  std::vector<uint8_t> out(values.size() * size_t(fittest::bytesPerSample(t)));
  for (size_t i = 0; i < values.size(); ++i) {
    const double d = maximum - values[i];
    const auto low = static_cast<uint32_t>(static_cast<int32_t>(std::trunc(d)));
    switch (t) {
      case kU1:
        put(out, i, uint8_t(values[i] == 0 ? 1 : 0));
        break;
      case kU8:
        put(out, i, uint8_t(low));
        break;
      case kS8:
        put(out, i, int8_t(low));
        break;
      case kU16:
        put(out, i, uint16_t(low));
        break;
      case kS16:
        put(out, i, int16_t(low));
        break;
      case kF32:
        put(out, i, float(d));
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
  const int sector = int(std::floor(h6));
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
  return double((k * 37 + x * 11 + y * 7) % 29) / 23.0 - 0.1;
}

struct ModelCase {
  const char* name;
  int32_t model;
  int32_t channels;
  int32_t pixelType;
  int32_t interleave;
  double maximum;
  Expect expect;
  fittest::Pattern pattern = {};
  int64_t tilesPresent = -1;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ModelCase>& modelCases() {
  static const std::vector<ModelCase> cases = {
      {"luminance_inverted_u8", 1, 1, kU8, 4, 255, inverted()},
      {"luminance_inverted_s16_wraps", 1, 1, kS16, 4, 1000, inverted()},
      {"luminance_inverted_u8_missing_tiles_are_max", 1, 1, kU8, 4, 255, inverted(), {}, 3},
      {"cmy_inverted_u16_wraps", 7, 3, kU16, 1, 1000, inverted()},
      {"cmy_inverted_s8_truncates_toward_zero", 7, 3, kS8, 2, 10.7, inverted()},
      {"cmy_inverted_u1", 7, 3, kU1, 2, 0, inverted()},
      {"cmy_inverted_f64", 7, 3, kF64, 4, 1.5, inverted()},
      {"luminance_direct", 2, 1, kU16, 4, 0, asStored()},
      {"bgr_direct", 3, 3, kS16, 1, 0, asStored()},
      {"rgb_reversed_direct", 9, 3, kF32, 2, 0, asStored()},
      {"luminance_any_count", 11, 5, kU8, 4, 0, asStored()},
      {"hsv_u8", 6, 3, kU8, 4, 0, hsvToRgb()},
      {"hsv_u16_bip", 6, 3, kU16, 1, 0, hsvToRgb()},
      {"hsv_s8_bil", 6, 3, kS8, 2, 0, hsvToRgb()},
      {"hsv_f32_clamped", 6, 3, kF32, 4, 0, hsvToRgb(), unitPattern},
      {"cmyk_u8", 8, 4, kU8, 4, 0, cmykToRgb()},
      {"cmyk_u16_five_channels_bip", 8, 5, kU16, 1, 0, cmykToRgb()},
      {"cmyk_f64", 8, 4, kF64, 2, 0, cmykToRgb(), unitPattern},
  };
  return cases;
}

fittest::FitSpec fixtureFor(int32_t model, int32_t channels, int32_t pixelType,
                            int32_t interleave) {
  return pixeltest::modelFixture(model, channels, pixelType, interleave, 20, 9, 8, 4);
}

class ColourModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ColourModelTest, EveryLayerOfEveryTile) {
  const ModelCase& m = GetParam();
  fittest::FitSpec fixture = fixtureFor(m.model, m.channels, m.pixelType, m.interleave);
  fixture.maximum = m.maximum;
  fixture.tilesPresent = m.tilesPresent;
  const fittest::FitImage image = fittest::makeImage(fixture, m.pattern);
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("m.fit"), image));

  const int64_t liveBefore = kmsc_TestLiveBlocks();
  {
    OpenFit fit(dir.file("m.fit"));
    ASSERT_NE(fit.file, nullptr);
    std::vector<uint8_t> block;
    const auto printed = printedBy([&] {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          for (int k = 0; k < m.channels; ++k) {
            if (m.model == 6 || m.model == 7 || m.model == 8) {
              if (k > (m.model == 8 ? 3 : 2)) continue;  // no layer beyond the named ones
            }
            ASSERT_EQ(fit.read(k, r, c, block), 0);
            ASSERT_EQ(block, m.expect(image, k, r, c))
                << "tile " << r << "," << c << " layer " << k;
            // The largest sample of each whole channel tile goes to the conversion.
            std::vector<int> scalarChannels;
            if (m.model == 6) scalarChannels = {2, 0, 1};
            if (m.model == 8 && k != 3) scalarChannels = {k, 3};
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
  const fittest::FitImage image = fittest::makeImage(fixtureFor(8, 4, kU8, 4));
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
  ASSERT_TRUE(fittest::writeFit(
      dir.file("r.fit"), fittest::makeImage(fixtureFor(refusal.model, refusal.channels, kU8, 4))));
  OpenFit fit(dir.file("r.fit"));
  ASSERT_NE(fit.file, nullptr);
  const int64_t reads = kfio_TestReadDirectCount();
  std::vector<uint8_t> block;
  int result = 0;
  const auto printed = printedBy([&] { result = fit.read(0, 0, 0, block, 0x5A); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, (std::vector<Printed>{{"fitRasterBlockRead", refusal.message}}));
  EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0x5A));
  EXPECT_EQ(kfio_TestReadDirectCount(), reads);
}

INSTANTIATE_TEST_SUITE_P(LayerCounts, RefusalTest,
                         testing::Values(Refusal{1, 2, "Incorrect number of layers for RGB data"},
                                         Refusal{2, 3, "Incorrect number of layers for RGB data"},
                                         Refusal{3, 4, "Incorrect number of layers for BGR data"},
                                         Refusal{6, 2, "Incorrect number of layers for HSV data"},
                                         Refusal{7, 4, "Incorrect number of layers for CYM data"},
                                         Refusal{8, 3, "Incorrect number of layers for CMYK data"},
                                         Refusal{9, 1, "Incorrect number of layers for RGB data"},
                                         Refusal{5, 3, "Incorrect number of layers for RGBA data"},
                                         Refusal{10, 1, "Incorrect number of layers for ABGR data"},
                                         Refusal{13, 3,
                                                 "Incorrect number of layers for luminance and "
                                                 "alpha data"},
                                         Refusal{4, 3, "Unsupported color model"},
                                         Refusal{12, 1, "Unsupported color model"},
                                         Refusal{-1, 1, "Unsupported color model"}));

// Positions outside the grid are refused; in BSQ they would land in another channel's tiles.
TEST(BlockRead, RefusesTilesAndChannelsOutsideTheGrid) {
  const fittest::FitImage image = fittest::makeImage(fixtureFor(11, 3, kU8, 4));  // 3 x 3 tiles
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeFit(dir.file("g.fit"), image));
  OpenFit fit(dir.file("g.fit"));
  ASSERT_NE(fit.file, nullptr);
  struct Position {
    int k, r, c;
  };
  for (Position p : {Position{0, 3, 0}, Position{0, 0, 3}, Position{0, -1, 0}, Position{0, 0, -1},
                     Position{3, 0, 0}, Position{-1, 0, 0}}) {
    std::vector<uint8_t> block(fit.blockBytes(), 0x5A);
    void* destination = block.data();
    int result = 0;
    const auto printed =
        printedBy([&] { result = fit::fitRasterBlockRead(fit.file, p.k, p.r, p.c, &destination); });
    EXPECT_EQ(result, -1) << p.k << " " << p.r << " " << p.c;
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].routine, "fitRasterBlockRead");
    EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0x5A));
  }
}

}  // namespace
