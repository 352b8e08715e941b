// A file that lacks tiles: GDAL warns at open, says how many it holds in the
// FIT domain, and fails the read of a block it lacks, unless the user asks
// for zeros there (ALLOW_MISSING, or the configuration option FIT_ALLOW_MISSING).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cpl_conv.h"
#include "gdal_support.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;
using testing::HasSubstr;

// Collects the CPLErrors raised on this thread while it lives.
class ErrorLog {
 public:
  ErrorLog() { CPLPushErrorHandlerEx(&ErrorLog::collect, this); }
  ~ErrorLog() { CPLPopErrorHandler(); }
  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;
  std::string of(CPLErr level) const {
    std::string out;
    for (const auto& [l, text] : entries_)
      if (l == level) out += text + "\n";
    return out;
  }

 private:
  static void collect(CPLErr level, CPLErrorNum, const char* message) {
    auto* log = static_cast<ErrorLog*>(CPLGetErrorHandlerUserData());
    log->entries_.emplace_back(level, message);
  }
  std::vector<std::pair<CPLErr, std::string>> entries_;
};

struct MissingCase {
  const char* name;
  FitSpec fitSpec;  // 24 x 16 in tiles of 8 x 8: 3 x 2 tile positions
  int64_t tilesKept;
  // For each band and tile (row * 3 + column): does the file hold what it decodes from?
  std::vector<std::vector<bool>> held;
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

FitSpec gridOf(int32_t model, int32_t channels, int32_t interleave) {
  FitSpec s = fittest::withGrid(FitSpec{}, 24, 16, 8, 8);
  s.colourModel = model;
  s.channels = channels;
  s.interleave = interleave;
  return s;
}

const std::vector<bool> kFirstFour = {true, true, true, true, false, false};
const std::vector<bool> kNone(6, false);
const std::vector<bool> kAll(6, true);

const MissingCase kCases[] = {
    // One channel: the first four of six tiles.
    {"luminance", gridOf(2, 1, fittest::kBsq), 4, {kFirstFour}},
    // Pixel interleaved: a tile position holds every channel.
    {"rgb_bip", gridOf(3, 3, fittest::kBip), 4, {kFirstFour, kFirstFour, kFirstFour}},
    // Band sequential RGB keeps red and half of green.
    {"rgb_bsq",
     gridOf(3, 3, fittest::kBsq),
     9,
     {kAll, {true, true, true, false, false, false}, kNone}},
    // HSV decodes every layer from all three channels: blue's lack fails red too.
    {"hsv_bsq",
     gridOf(6, 3, fittest::kBsq),
     14,
     {{true, true, false, false, false, false},
      {true, true, false, false, false, false},
      {true, true, false, false, false, false}}},
};

// Writes the case's file, cut after its kept tiles.
class MissingTiles : public testing::TestWithParam<MissingCase> {
 protected:
  void SetUp() override {
    spec_ = GetParam().fitSpec;
    spec_.tilesPresent = GetParam().tilesKept;
    path_ = fitgdaltest::writeImage(dir_, "part.fit", fittest::makeImage(spec_));
  }
  fittest::TempDir dir_;
  FitSpec spec_;
  std::string path_;
};

TEST_P(MissingTiles, WarnAtOpenAndFailTheBlocksTheFileLacks) {
  const MissingCase& c = GetParam();
  const FitSpec& s = spec_;
  const std::string& path = path_;
  const int64_t total = fittest::storedTileCount(s);
  const std::string counts = std::to_string(c.tilesKept) + " of " + std::to_string(total);

  ErrorLog log;
  const auto dataset = openFit(path);
  ASSERT_TRUE(dataset);
  EXPECT_THAT(log.of(CE_Warning),
              HasSubstr(std::to_string(total - c.tilesKept) + " of " + std::to_string(total) +
                        " tiles are missing from " + path));
  EXPECT_EQ(std::string(GDALGetMetadataItem(dataset.get(), "TILES_PRESENT", "FIT")), counts);
  for (int band = 1; band <= s.channels; ++band)
    for (int tile = 0; tile < 6; ++tile) {
      SCOPED_TRACE("band " + std::to_string(band) + ", tile " + std::to_string(tile));
      std::vector<uint8_t> block(64);
      CPLErrorReset();
      const CPLErr read =
          GDALReadBlock(GDALGetRasterBand(dataset.get(), band), tile % 3, tile / 3, block.data());
      if (c.held[band - 1][tile]) {
        EXPECT_EQ(read, CE_None) << CPLGetLastErrorMsg();
      } else {
        EXPECT_EQ(read, CE_Failure);
        EXPECT_THAT(std::string(CPLGetLastErrorMsg()), HasSubstr("is missing from " + path));
        EXPECT_THAT(std::string(CPLGetLastErrorMsg()), HasSubstr("ALLOW_MISSING=YES"));
      }
    }
}

// Allowed, the lacking tiles read as the plug-in gives them: zeros decoded
// by the model, the others as stored.
TEST_P(MissingTiles, AllowedTheyReadAsThePluginGivesThem) {
  const FitSpec& s = spec_;
  const std::string& path = path_;
  const auto reference = openFit(path, {"ALLOW_MISSING=YES"});
  ASSERT_TRUE(reference);
  CPLSetConfigOption("FIT_ALLOW_MISSING", "YES");
  const auto byConfig = openFit(path);
  CPLSetConfigOption("FIT_ALLOW_MISSING", nullptr);
  ASSERT_TRUE(byConfig);
  const fittest::FitImage image = fittest::makeImage(s);
  for (int band = 1; band <= s.channels; ++band) {
    SCOPED_TRACE("band " + std::to_string(band));
    const std::vector<uint8_t> pixels = fitgdaltest::readBand(reference.get(), band);
    EXPECT_EQ(fitgdaltest::readBand(byConfig.get(), band), pixels);
    // Models read as stored: the writer's blocks, zeros where the file ends.
    if (s.colourModel != 6) {
      EXPECT_EQ(pixels, fitgdaltest::expectedBand(image, band - 1));
    }
  }
}

// A window wholly in missing tiles reads as zeros in the caller's type and
// spacing, through the dataset and band by band, and writes nothing else.
TEST_P(MissingTiles, AWindowOfMissingTilesFillsOnlyItsZeros) {
  const MissingCase& c = GetParam();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const auto dataset = openFit(path_, {"ALLOW_MISSING=YES"});
  CPLPopErrorHandler();
  ASSERT_TRUE(dataset);
  // The bands that lack the last tile, (1, 2).
  std::vector<int> bands;
  for (int band = 1; band <= spec_.channels; ++band)
    if (!c.held[band - 1][5]) bands.push_back(band);
  ASSERT_FALSE(bands.empty());
  const int count = static_cast<int>(bands.size());
  // A 5 x 3 window inside that tile, read into 2 x 2 Int16 pixels with a gap
  // after each pixel and a gap pixel after each line.
  const int pixel = count + 1, line = 3 * pixel;
  const size_t samples = size_t{2} * line;
  std::vector<int16_t> buffer(samples, -1), expected(samples, -1);
  for (int l = 0; l < 2; ++l)
    for (int p = 0; p < 2; ++p)
      for (int k = 0; k < count; ++k) expected[l * line + p * pixel + k] = 0;
  ASSERT_EQ(GDALDatasetRasterIO(dataset.get(), GF_Read, 17, 9, 5, 3, buffer.data(), 2, 2, GDT_Int16,
                                count, bands.data(), pixel * 2, line * 2, 2),
            CE_None);
  EXPECT_EQ(buffer, expected);
  for (const int band : bands) {
    SCOPED_TRACE("band " + std::to_string(band));
    std::vector<int16_t> alone(samples, -1), zeros(samples, -1);
    for (int l = 0; l < 2; ++l)
      for (int p = 0; p < 2; ++p) zeros[l * line + p * pixel] = 0;
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset.get(), band), GF_Read, 17, 9, 5, 3,
                           alone.data(), 2, 2, GDT_Int16, pixel * 2, line * 2),
              CE_None);
    EXPECT_EQ(alone, zeros);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MissingTiles, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that holds every tile opens without a word.
TEST(CompleteFile, OpensQuietly) {
  const FitSpec s = gridOf(3, 3, fittest::kBsq);
  fittest::TempDir dir;
  ErrorLog log;
  const auto dataset = openFit(fitgdaltest::writeImage(dir, "whole.fit", fittest::makeImage(s)));
  ASSERT_TRUE(dataset);
  EXPECT_EQ(log.of(CE_Warning), "");
  EXPECT_STREQ(GDALGetMetadataItem(dataset.get(), "TILES_PRESENT", "FIT"), "18 of 18");
}

}  // namespace
