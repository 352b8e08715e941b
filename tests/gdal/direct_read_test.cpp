// Large reads that pass GDAL's block cache by: every pixel lands where the
// caller's spacings put it, for windows that cut tiles and for several bands
// at once, as the samples written; blocks GDAL holds win over the file; and a
// missing tile fails or reads as zeros as a block read does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gdal_support.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;

struct Window {
  int x, y, width, height;
};

// A caller's buffer layout, in samples: between pixels, between lines
// (beyond width * pixel), between bands (beyond the band's lines).
struct Spacing {
  const char* name;
  int pixel, lineGap, bandGap;
};

struct DirectCase {
  const char* name;
  int32_t pixelType;
  int32_t interleave;
  bool readAhead;
};

constexpr DirectCase kCases[] = {
    {"u8_BIP", fittest::kU8, fittest::kBip, false},
    {"u16_BIL", fittest::kU16, fittest::kBil, false},
    {"f64_BSQ", fittest::kF64, fittest::kBsq, false},
    {"s16_BIP_read_ahead", fittest::kS16, fittest::kBip, true},
    {"u1_BIP", fittest::kU1, fittest::kBip, false},
};
// Tiles 32 wide, so that interleaved lines run past 16 samples; the image
// ends inside its last tile column and row.
constexpr int kWidth = 45, kHeight = 21;
// The whole image, a window that cuts tiles on every side, one whole tile,
// and one line (read through the block cache).
constexpr Window kWindows[] = {
    {0, 0, kWidth, kHeight}, {3, 2, 37, 17}, {0, 8, 32, 8}, {2, 5, 40, 1}};
constexpr Spacing kSpacings[] = {
    {"packed", 1, 0, 0}, {"pixel interleaved", 3, 0, 0}, {"gaps", 2, 3, 5}};

FitSpec specOf(const DirectCase& c) {
  FitSpec s;
  s.pixelType = c.pixelType;
  s.interleave = c.interleave;
  s.channels = 3;
  s.colourModel = 11;  // numbered names: bands in stored order
  s.width = kWidth;
  s.height = kHeight;
  s.tileWidth = 32;
  return s;
}

// Reads window of bands into a buffer laid out by spacing and checks each
// pixel against the written samples; bands go through the dataset when
// there are several, through the band when there is one.
void expectWindow(GDALDatasetH dataset, const fittest::FitImage& image, const Window& w,
                  const Spacing& spacing, std::vector<int> bands) {
  const int bytes = fittest::bytesPerSample(image.fitSpec.pixelType);
  const GDALDataType type = fitgdaltest::gdalTypeOf(image.fitSpec.pixelType);
  // Pixel interleaving puts the bands side by side within the pixel.
  const bool interleaved = spacing.pixel > 1 && spacing.lineGap == 0;
  const GSpacing pixel = GSpacing{spacing.pixel} * bytes;
  const GSpacing line = pixel * w.width + GSpacing{spacing.lineGap} * bytes;
  const GSpacing band = interleaved ? bytes : line * w.height + GSpacing{spacing.bandGap} * bytes;
  std::vector<uint8_t> buffer(static_cast<size_t>(band * bands.size() + line * w.height), 0xA5);
  CPLErr read;
  if (bands.size() == 1)
    read = GDALRasterIOEx(GDALGetRasterBand(dataset, bands[0]), GF_Read, w.x, w.y, w.width,
                          w.height, buffer.data(), w.width, w.height, type, pixel, line, nullptr);
  else
    read = GDALDatasetRasterIOEx(dataset, GF_Read, w.x, w.y, w.width, w.height, buffer.data(),
                                 w.width, w.height, type, static_cast<int>(bands.size()),
                                 bands.data(), pixel, line, band, nullptr);
  ASSERT_EQ(read, CE_None) << CPLGetLastErrorMsg();
  for (size_t i = 0; i < bands.size(); ++i) {
    const std::vector<uint8_t> expected = fitgdaltest::expectedBand(image, bands[i] - 1);
    for (int j = 0; j < w.height; ++j)
      for (int x = 0; x < w.width; ++x) {
        const uint8_t* got = buffer.data() + i * band + j * line + x * pixel;
        const uint8_t* want =
            expected.data() + (int64_t{w.y + j} * image.fitSpec.width + w.x + x) * bytes;
        ASSERT_EQ(std::memcmp(got, want, static_cast<size_t>(bytes)), 0)
            << "band " << bands[i] << " at (" << w.x + x << ", " << w.y + j << ")";
      }
  }
}

TEST(DirectReads, PixelsLandWhereTheSpacingsPutThem) {
  fittest::TempDir dir;
  for (const DirectCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const fittest::FitImage image = fittest::makeImage(specOf(c));
    const auto dataset = openFit(fitgdaltest::writeImage(dir, std::string(c.name) + ".fit", image),
                                 {c.readAhead ? "READ_AHEAD=YES" : "READ_AHEAD=NO"});
    ASSERT_TRUE(dataset) << CPLGetLastErrorMsg();
    for (const Window& w : kWindows)
      for (const Spacing& s : kSpacings) {
        SCOPED_TRACE(std::string(s.name) + " window at " + std::to_string(w.x) + "," +
                     std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
                     std::to_string(w.height));
        expectWindow(dataset.get(), image, w, s, {1, 2, 3});
        expectWindow(dataset.get(), image, w, s, {3, 1});
        expectWindow(dataset.get(), image, w, s, {2});
      }
  }
}

// A block GDAL holds is what the dataset shows, also where the file has
// changed under it since; once flushed, the file is read again.
TEST(DirectReads, BlocksGdalHoldsWinOverTheFile) {
  fittest::TempDir dir;
  FitSpec fitSpec = specOf(kCases[0]);
  const fittest::FitImage before = fittest::makeImage(fitSpec);
  const std::string path = fitgdaltest::writeImage(dir, "changing.fit", before);
  const fittest::FitImage after =
      fittest::makeImage(fitSpec, [](int k, int64_t x, int64_t y) { return (k + x * y) % 200; });
  const auto dataset = openFit(path);
  ASSERT_TRUE(dataset);
  GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 2);
  // One line, through the cache: the blocks of tile row 0 stay in it.
  std::vector<uint8_t> line(kWidth);
  ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, kWidth, 1, line.data(), kWidth, 1, GDT_Byte, 0, 0),
            CE_None);
  ASSERT_TRUE(fittest::writeFit(path, after));
  const std::vector<uint8_t> shown = fitgdaltest::readBand(dataset.get(), 2);
  const std::vector<uint8_t> old = fitgdaltest::expectedBand(before, 1);
  const std::vector<uint8_t> fresh = fitgdaltest::expectedBand(after, 1);
  ASSERT_NE(old, fresh);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(shown[y * kWidth + x], (y < 8 ? old : fresh)[y * kWidth + x]) << x << ", " << y;
  GDALFlushRasterCache(band);
  EXPECT_EQ(fitgdaltest::readBand(dataset.get(), 2), fresh);
}

// A tile the file lacks fails a large read as it fails a block read, unless
// it may read as zeros.
TEST(DirectReads, MissingTilesFailOrReadAsZeros) {
  fittest::TempDir dir;
  for (const DirectCase& c : {kCases[0], kCases[2]}) {
    SCOPED_TRACE(c.name);
    FitSpec fitSpec = specOf(c);
    fitSpec.tilesPresent = fittest::storedTileCount(fitSpec) - 1;
    const fittest::FitImage image = fittest::makeImage(fitSpec);
    const std::string path = fitgdaltest::writeImage(dir, std::string(c.name) + ".fit", image);
    const GDALDataType type = fitgdaltest::gdalTypeOf(c.pixelType);
    const int bytes = fittest::bytesPerSample(c.pixelType);
    std::vector<uint8_t> all(size_t{3} * kWidth * kHeight * bytes);
    {
      const auto dataset = openFit(path);
      ASSERT_TRUE(dataset);
      CPLErrorReset();
      EXPECT_EQ(GDALDatasetRasterIO(dataset.get(), GF_Read, 0, 0, kWidth, kHeight, all.data(),
                                    kWidth, kHeight, type, 3, nullptr, 0, 0, 0),
                CE_Failure);
      EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("is missing from"), std::string::npos)
          << CPLGetLastErrorMsg();
    }
    const auto dataset = openFit(path, {"ALLOW_MISSING=YES"});
    ASSERT_TRUE(dataset);
    ASSERT_EQ(GDALDatasetRasterIO(dataset.get(), GF_Read, 0, 0, kWidth, kHeight, all.data(), kWidth,
                                  kHeight, type, 3, nullptr, 0, 0, 0),
              CE_None);
    for (int k = 0; k < 3; ++k) {
      const ptrdiff_t size = ptrdiff_t{kWidth} * kHeight * bytes;
      const std::vector<uint8_t> band(all.begin() + k * size, all.begin() + (k + 1) * size);
      EXPECT_EQ(band, fitgdaltest::expectedBand(image, k)) << "band " << k + 1;
    }
  }
}

}  // namespace
