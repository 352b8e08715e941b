// Rewriting tiles in place: one channel encoded into a stored tile keeps the
// other channels' bytes, the range of stored samples, stored tile numbers
// turned back into tiles, the range kept across rewrites and the range of a
// whole file. Each is checked against the fixture writer's bytes.
#include "format/rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "format/geometry.h"
#include "format/header.h"
#include "format/tile_encode.h"
#include "format/writer.h"
#include "support/fit_writer.h"

namespace {

using fittest::FitImage;
using fittest::FitSpec;

fit::FitLayout layoutOf(const FitSpec& fitSpec) {
  const std::vector<uint8_t> bytes = fittest::headerBytes(fitSpec);
  fit::HeaderBytes header{};
  std::copy(bytes.begin(), bytes.end(), header.begin());
  fit::FitLayout layout = fit::layoutDefaults();
  KErrReport* report = nullptr;
  fit::headerDecode(header, &layout, &report);
  EXPECT_EQ(report, nullptr);
  return layout;
}

// The stored bytes of stored tile n of a file's bytes.
std::vector<uint8_t> storedTile(const std::vector<uint8_t>& file, const fit::FitLayout& layout,
                                int64_t n) {
  const auto from = file.begin() + fit::tileOffset(layout, n);
  return {from, from + fit::storedTileBytes(layout)};
}

// The range of channel k (every channel when k is kAllChannels) of the
// image's samples inside tile (r, c).
fit::SampleRange rangeInside(const FitImage& image, int k, int r, int c) {
  const FitSpec& s = image.fitSpec;
  fit::SampleRange range;
  for (int kk = 0; kk < s.channels; ++kk) {
    if (k != fit::kAllChannels && kk != k) continue;
    for (int64_t y = int64_t{r} * s.tileHeight;
         y < std::min<int64_t>(s.height, (r + 1) * int64_t{s.tileHeight}); ++y)
      for (int64_t x = int64_t{c} * s.tileWidth;
           x < std::min<int64_t>(s.width, (c + 1) * int64_t{s.tileWidth}); ++x)
        range.merge({image.at(kk, x, y), image.at(kk, x, y), true});
  }
  return range;
}

struct Case {
  int32_t pixelType;
  int32_t interleave;
  int32_t tileChannels;
};

std::string nameOf(const Case& c) {
  return "type " + std::to_string(c.pixelType) + " interleave " + std::to_string(c.interleave) +
         " group " + std::to_string(c.tileChannels);
}

// Three channels of 13 x 7 in tiles of 5 x 4: edge tiles both ways, and 1-bit
// BIP lines whose pixels straddle bytes.
FitSpec specOf(const Case& c) {
  FitSpec fitSpec = fittest::withGrid({}, 13, 7, 5, 4);
  fitSpec.pixelType = c.pixelType;
  fitSpec.interleave = c.interleave;
  fitSpec.channels = 3;
  fitSpec.tileChannels = c.tileChannels;
  fitSpec.colourModel = 3;
  return fitSpec;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (int32_t type = fittest::kU1; type <= fittest::kF64; ++type) {
    out.push_back({type, fittest::kBip, 1});
    out.push_back({type, fittest::kBil, 1});
    out.push_back({type, fittest::kBsq, 1});
    out.push_back({type, fittest::kBsq, 2});
  }
  return out;
}

// Channel k of every tile of a file written from image a is replaced by the
// samples of image b: each stored tile must become the fixture writer's tile
// of the image that has b's channel k and a's others, and the ranges of the
// encoded and stored samples those of the images inside the tile.
TEST(Rewrite, ChannelEncodeKeepsTheOtherChannelsAndCountsItsOwn) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(nameOf(c));
    const FitSpec fitSpec = specOf(c);
    const fit::FitLayout layout = layoutOf(fitSpec);
    const FitImage a = fittest::makeWrittenImage(fitSpec);
    const FitImage b = fittest::makeImage(fitSpec, [&fitSpec](int k, int64_t x, int64_t y) {
      return fittest::defaultPattern(fitSpec.pixelType, k + 5, x + 3, y);
    });
    const std::vector<uint8_t> before = fittest::encodeFile(a);
    for (int k = 0; k < fitSpec.channels; ++k) {
      FitImage mixed = a;
      for (int64_t y = 0; y < a.canvasHeight; ++y)
        for (int64_t x = 0; x < a.canvasWidth; ++x)
          mixed.samples[k][y * a.canvasWidth + x] =
              x < fitSpec.width && y < fitSpec.height ? b.at(k, x, y) : 0.0;
      const std::vector<uint8_t> after = fittest::encodeFile(mixed);
      const int64_t bytes = fittest::bytesPerSample(fitSpec.pixelType);
      for (int r = 0; r < layout.tilesDown; ++r)
        for (int col = 0; col < layout.tilesAcross; ++col) {
          const int64_t n = fit::tileNumber(layout, k, r, col);
          std::vector<uint8_t> stored = storedTile(before, layout, n);
          EXPECT_EQ(fit::storedTileRange(layout, r, col, fit::kAllChannels, stored),
                    rangeInside(a, layout.interleave == fit::kInterleaveBSQ ? k : -1, r, col));
          const std::vector<uint8_t> block = fittest::expectedBlock(b, k, r, col);
          const fit::SampleGrid grid{
              block.data(),
              bytes,
              bytes * layout.tileWidth,
              0,
              std::min<int64_t>(layout.tileWidth, fitSpec.width - int64_t{col} * layout.tileWidth),
              std::min<int64_t>(layout.tileHeight,
                                fitSpec.height - int64_t{r} * layout.tileHeight)};
          fit::SampleRange encoded;
          fit::storedChannelEncode(layout, grid, k, stored, &encoded);
          ASSERT_EQ(stored, storedTile(after, layout, n))
              << "channel " << k << " tile " << r << "," << col;
          EXPECT_EQ(encoded, rangeInside(b, k, r, col));
          EXPECT_EQ(fit::storedTileRange(layout, r, col, k, stored), encoded);
        }
    }
  }
}

TEST(Rewrite, StoredTileNumbersNameTheirTiles) {
  for (const Case& c : cases()) {
    if (c.pixelType != fittest::kU8) continue;
    SCOPED_TRACE(nameOf(c));
    const fit::FitLayout layout = layoutOf(specOf(c));
    const bool bsq = layout.interleave == fit::kInterleaveBSQ;
    int64_t named = 0;
    for (int64_t n = 0; n < fit::writtenSizeOf(layout) / layout.bytesPerTile + 2; ++n) {
      int32_t k = -1, r = -1, col = -1;
      if (!fit::storedTileOf(layout, n, &k, &r, &col)) continue;
      ++named;
      EXPECT_EQ(fit::tileNumber(layout, k, r, col), n);
      EXPECT_TRUE(fit::tileInGrid(layout, k, r, col));
    }
    // BSQ groups of 2 of 3 channels leave slots between the groups unused.
    EXPECT_EQ(named, int64_t{layout.tilesAcross} * layout.tilesDown * (bsq ? 3 : 1));
  }
}

TEST(Rewrite, RangeKeeperStaysExactUnlessAnExtremeMayBeGone) {
  using R = fit::SampleRange;
  const R none;
  struct Step {
    const char* name = "";
    R start, before, after;
    bool exact = true;
    R range;
  };
  const Step steps[] = {
      {"widened", {0, 10, true}, {2, 5, true}, {-1, 12, true}, true, {-1, 12, true}},
      {"inside, extremes untouched",
       {0, 10, true},
       {2, 8, true},
       {3, 4, true},
       true,
       {0, 10, true}},
      {"extremes replaced by equals",
       {0, 10, true},
       {0, 10, true},
       {0, 10, true},
       true,
       {0, 10, true}},
      {"the minimum taken away", {0, 10, true}, {0, 5, true}, {3, 4, true}, false, {0, 10, true}},
      {"the maximum taken away", {0, 10, true}, {5, 10, true}, {3, 4, true}, false, {0, 10, true}},
      {"old samples outside the range",
       {0, 0, true},
       {5, 200, true},
       {210, 210, true},
       false,
       {0, 210, true}},
      {"only NaN replaced", {0, 10, true}, none, {3, 4, true}, true, {0, 10, true}},
      {"an empty file gains samples", none, none, {3, 4, true}, true, {3, 4, true}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    fit::RangeKeeper keeper(s.start);
    keeper.replaced(s.before, s.after);
    EXPECT_EQ(keeper.exact(), s.exact);
    EXPECT_EQ(keeper.range(), s.range);
  }
  fit::RangeKeeper unknown({0, 10, true});
  unknown.replacedUnknown({4, 12, true});
  EXPECT_FALSE(unknown.exact());
  EXPECT_EQ(unknown.range(), (R{0, 12, true}));
  unknown.rescanned({4, 12, true});
  EXPECT_TRUE(unknown.exact());
  EXPECT_EQ(unknown.range(), (R{4, 12, true}));
}

// The range of a whole file is its writer's; of a file cut short, that of
// the tiles it holds; a failed read fails the scan.
TEST(Rewrite, HeldSamplesRangeReadsEveryHeldTile) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(nameOf(c));
    const FitSpec fitSpec = specOf(c);
    const fit::FitLayout layout = layoutOf(fitSpec);
    const FitImage image = fittest::makeWrittenImage(fitSpec);
    const std::vector<uint8_t> file = fittest::encodeFile(image);
    const fit::ByteSource read = [&](int64_t offset, std::span<uint8_t> out) {
      if (offset + static_cast<int64_t>(out.size()) > static_cast<int64_t>(file.size()))
        return false;
      std::memcpy(out.data(), file.data() + offset, out.size());
      return true;
    };
    std::vector<uint8_t> tile(static_cast<size_t>(fit::storedTileBytes(layout)));
    const auto held = static_cast<int32_t>((file.size() - 80) / tile.size());
    fit::SampleRange whole;
    ASSERT_TRUE(fit::heldSamplesRange(layout, held, read, tile, &whole));
    EXPECT_EQ(whole, (fit::SampleRange{image.fitSpec.minimum, image.fitSpec.maximum, true}));
    int32_t k = 0, r = 0, col = 0;
    ASSERT_TRUE(fit::storedTileOf(layout, 0, &k, &r, &col));
    fit::SampleRange first;
    ASSERT_TRUE(fit::heldSamplesRange(layout, 1, read, tile, &first));
    EXPECT_EQ(first, rangeInside(image, layout.interleave == fit::kInterleaveBSQ ? k : -1, r, col));
    const fit::ByteSource failing = [](int64_t, std::span<uint8_t>) { return false; };
    fit::SampleRange failed;
    EXPECT_FALSE(fit::heldSamplesRange(layout, held, failing, tile, &failed));
  }
}

}  // namespace
