// Failed reads and failed allocations: the exact report chains, what the
// destination keeps, and nothing left allocated afterwards.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using enum fittest::PixelTypeIndex;

using fittest::OpenFit;
using fittest::Printed;
using fittest::printedBy;

constexpr const char* kBlock = "fitRasterBlockRead";
constexpr const char* kPixelData = "Error reading pixel data";

// fitSpec in a 16 x 16 image of 8 x 8 tiles.
fittest::FitSpec fixtureFor(const fittest::FitSpec& fitSpec) {
  return fittest::withGrid(fitSpec, 16, 16, 8, 8);
}

// The files of the tables below.
const fittest::FitSpec kLuminanceBsqU16 = fixtureFor(
    {.pixelType = kU16, .interleave = fit::kInterleaveBSQ, .colourModel = fit::kModelLuminance});
const fittest::FitSpec kLuminanceBsqU1 = fixtureFor(
    {.pixelType = kU1, .interleave = fit::kInterleaveBSQ, .colourModel = fit::kModelLuminance});
const fittest::FitSpec kChannelsBipU8 = fixtureFor({.pixelType = kU8,
                                                    .interleave = fit::kInterleaveBIP,
                                                    .channels = 3,
                                                    .colourModel = fit::kModelLuminances});
const fittest::FitSpec kChannelsBilU8 = fixtureFor({.pixelType = kU8,
                                                    .interleave = fit::kInterleaveBIL,
                                                    .channels = 3,
                                                    .colourModel = fit::kModelLuminances});
const fittest::FitSpec kHsvBsqU8 = fixtureFor({.pixelType = kU8,
                                               .interleave = fit::kInterleaveBSQ,
                                               .channels = 3,
                                               .colourModel = fit::kModelHsv});
const fittest::FitSpec kChannelsBipU16 = fixtureFor({.pixelType = kU16,
                                                     .interleave = fit::kInterleaveBIP,
                                                     .channels = 3,
                                                     .colourModel = fit::kModelLuminances});
const fittest::FitSpec kChannelsBipU1 = fixtureFor({.pixelType = kU1,
                                                    .interleave = fit::kInterleaveBIP,
                                                    .channels = 3,
                                                    .colourModel = fit::kModelLuminances});
const fittest::FitSpec kCmyBsqU8 = fixtureFor({.pixelType = kU8,
                                               .interleave = fit::kInterleaveBSQ,
                                               .channels = 3,
                                               .colourModel = fit::kModelCmy});
const fittest::FitSpec kCmykBsqU8 = fixtureFor({.pixelType = kU8,
                                                .interleave = fit::kInterleaveBSQ,
                                                .channels = 4,
                                                .colourModel = fit::kModelCmyk});
const fittest::FitSpec kHsvBipU16 = fixtureFor({.pixelType = kU16,
                                                .interleave = fit::kInterleaveBIP,
                                                .channels = 3,
                                                .colourModel = fit::kModelHsv});
const fittest::FitSpec kCmykBilU1 = fixtureFor({.pixelType = kU1,
                                                .interleave = fit::kInterleaveBIL,
                                                .channels = 4,
                                                .colourModel = fit::kModelCmyk});
const fittest::FitSpec kCmyBipU1 = fixtureFor({.pixelType = kU1,
                                               .interleave = fit::kInterleaveBIP,
                                               .channels = 3,
                                               .colourModel = fit::kModelCmy});

// fitSpec truncated after its first tiles stored tiles.
fittest::FitSpec keeping(fittest::FitSpec fitSpec, int64_t tiles) {
  fitSpec.tilesPresent = tiles;
  return fitSpec;
}

class FaultTest : public testing::Test {
 protected:
  void SetUp() override { kpmg_TestClearPreferences(); }
  void TearDown() override {
    kfio_TestReset();
    kmsc_TestFailAllocation(0);
    kerr_TestFailReports(0);
  }
  fittest::TempDir dir;
};

struct ShortRead {
  const char* name;
  fittest::FitSpec fixture;
  int layer;
  int64_t skip;  // reads that succeed before the short ones
  std::vector<Printed> chain;
  int64_t keptLines = 0;  // BIL: the lines of the block that the short tile read still held
};

// Reads stay short until the reset: a BIL tile whose one read comes back
// short falls back to reading its lines, and those must fail too.
constexpr int64_t kEveryRead = 1000;

void PrintTo(const ShortRead& c, std::ostream* out) { *out << c.name; }

class ShortReadTest : public FaultTest, public testing::WithParamInterface<ShortRead> {};

TEST_P(ShortReadTest, PrintsTheChain) {
  const ShortRead& c = GetParam();
  const fittest::FitImage image = fittest::makeImage(c.fixture);
  ASSERT_TRUE(fittest::writeFit(dir.file("s.fit"), image));
  const int64_t live = kmsc_TestLiveBlocks();
  const int64_t operations = kgda_TestOperationCount();
  {
    OpenFit fit(dir.file("s.fit"));
    ASSERT_NE(fit.file(), nullptr);
    std::vector<uint8_t> block;
    int result = 0;
    const auto printed = printedBy([&] {
      kfio_TestShortReads(c.skip, kEveryRead);
      result = fit.read(c.layer, 1, 1, block);
      kfio_TestReset();
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, c.chain);
    if (c.fixture.interleave == fit::kInterleaveBIL) {
      // BIL stops at the short line: the lines before it are in place.
      const auto expected = fittest::expectedBlock(image, c.layer, 1, 1);
      const size_t kept =
          static_cast<size_t>(c.keptLines) * static_cast<size_t>(c.fixture.tileWidth);
      EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kept, block.begin()));
      EXPECT_NE(block, expected);
    }
    // The file reads normally once the fault is gone.
    EXPECT_EQ(fit.read(c.layer, 1, 1, block), 0);
    if (c.fixture.colourModel != fit::kModelHsv) {
      EXPECT_EQ(block, fittest::expectedBlock(image, c.layer, 1, 1));
    }
  }
  if (c.fixture.colourModel == fit::kModelHsv) {
    EXPECT_EQ(kgda_TestOperationCount(), operations + 1);
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ShortReadTest,
    testing::Values(
        ShortRead{
            "bsq_u16", kLuminanceBsqU16, 0, 0, {{kBlock, kPixelData}, {"bsqRead", "Read error"}}},
        ShortRead{
            "bsq_u1", kLuminanceBsqU1, 0, 0, {{kBlock, kPixelData}, {"bsqRead", "Read error"}}},
        ShortRead{"bip_u8",
                  kChannelsBipU8,
                  1,
                  0,
                  {{kBlock, kPixelData},
                   {"bipRead", "Error reading BIP data"},
                   {"bipBlockRead", "Read error"}}},
        // The tile read delivers half its 24 lines: lines 0 to 3 of channel 2
        // (stored lines 2, 5, 8, 11); line 4 fails.
        ShortRead{"bil_u8_line_4",
                  kChannelsBilU8,
                  2,
                  0,
                  {{kBlock, kPixelData}, {"bilRead", "Read error"}},
                  4},
        // The second of the three HSV channel reads fails: no conversion runs.
        ShortRead{
            "hsv_channel_1", kHsvBsqU8, 0, 1, {{kBlock, kPixelData}, {"bsqRead", "Read error"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FirstAllocation {
  const char* name;
  fittest::FitSpec fixture;
  int layer;
  int64_t nth;  // allocation of the read that fails
  std::vector<Printed> chain;
};

void PrintTo(const FirstAllocation& c, std::ostream* out) { *out << c.name; }

class AllocationTest : public FaultTest, public testing::WithParamInterface<FirstAllocation> {};

TEST_P(AllocationTest, PrintsTheChainAndRecovers) {
  const FirstAllocation& c = GetParam();
  const fittest::FitImage image = fittest::makeImage(c.fixture);
  ASSERT_TRUE(fittest::writeFit(dir.file("a.fit"), image));
  const int64_t live = kmsc_TestLiveBlocks();
  {
    OpenFit fit(dir.file("a.fit"));
    ASSERT_NE(fit.file(), nullptr);
    std::vector<uint8_t> block;
    int result = 0;
    const auto printed = printedBy([&] {
      kmsc_TestFailAllocation(c.nth);
      result = fit.read(c.layer, 0, 1, block);
      kmsc_TestFailAllocation(0);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed, c.chain);
    // A scratch buffer that could not be made is tried again by the next read.
    EXPECT_EQ(fit.read(c.layer, 0, 1, block), 0);
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

// Out of memory for the BIP tile buffer and for the report of that failure
// too: the read must not go on to extract from the missing buffer.
TEST_F(FaultTest, BipTileBufferMissingWithoutAReport) {
  const fittest::FitImage image = fittest::makeImage(kChannelsBipU16);
  ASSERT_TRUE(fittest::writeFit(dir.file("r.fit"), image));
  const int64_t live = kmsc_TestLiveBlocks();
  {
    OpenFit fit(dir.file("r.fit"));
    ASSERT_NE(fit.file(), nullptr);
    std::vector<uint8_t> block;
    kerr_TestFailReports(1);
    kmsc_TestFailAllocation(1);
    EXPECT_EQ(fit.read(0, 0, 1, block, 0xA5), -1);
    kmsc_TestFailAllocation(0);
    kerr_TestFailReports(0);
    EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0xA5));
    EXPECT_EQ(fit.read(0, 0, 1, block), 0);
    EXPECT_EQ(block, fittest::expectedBlock(image, 0, 0, 1));
  }
  EXPECT_EQ(kmsc_TestLiveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, AllocationTest,
    testing::Values(
        FirstAllocation{"bip_tile_buffer",
                        kChannelsBipU16,
                        0,
                        1,
                        {{kBlock, kPixelData},
                         {"bipRead", "Error reading BIP data"},
                         {"bipBlockRead", "Memory allocation error"}}},
        FirstAllocation{"bip_u1_packed_buffer",
                        kChannelsBipU1,
                        0,
                        2,
                        {{kBlock, kPixelData},
                         {"bipRead", "Error reading BIP data"},
                         {"bipBlockRead", "Memory allocation error"}}},
        FirstAllocation{"bsq_u1_tile_buffer",
                        kLuminanceBsqU1,
                        0,
                        1,
                        {{kBlock, kPixelData}, {"bsqRead", "Memory allocation error"}}},
        FirstAllocation{"cmy_pointer_array",
                        kCmyBsqU8,
                        1,
                        1,
                        {{kBlock, "Could not allocate memory for image buffer"}}},
        FirstAllocation{
            "cmy_channel_buffer", kCmyBsqU8, 1, 2, {{kBlock, "Could not allocate memory"}}},
        FirstAllocation{"hsv_pointer_array",
                        kHsvBsqU8,
                        2,
                        1,
                        {{kBlock, "Could not allocate memory for image buffer"}}},
        FirstAllocation{
            "hsv_channel_buffer", kHsvBsqU8, 2, 3, {{kBlock, "Could not allocate memory"}}},
        FirstAllocation{"cmyk_pointer_array",
                        kCmykBsqU8,
                        0,
                        1,
                        {{kBlock, "Could not allocate memory for image buffer"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Sweep {
  const char* name;
  fittest::FitSpec fixture;
  int layer;
  std::set<std::string> mustSee;  // top messages that some failed allocation gives
  // The read has another way past one of its allocations (a BIL tile's
  // buffer gives way to one line's), so that failure alone may still succeed.
  bool fallsBack = false;
};

void PrintTo(const Sweep& c, std::ostream* out) { *out << c.name; }

// The sweep's file "w.fit" and the block that tile (1, 0) of its layer reads as.
class AllocationSweep : public FaultTest, public testing::WithParamInterface<Sweep> {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_TRUE(fittest::writeFit(dir.file("w.fit"), fittest::makeImage(GetParam().fixture)));
    OpenFit fit(dir.file("w.fit"));
    ASSERT_EQ(fit.read(GetParam().layer, 1, 0, good), 0);
  }
  std::vector<uint8_t> good;
};

// Fails each allocation of one read in turn, on a fresh open each time: every
// failure is reported and printed, and every one leaves nothing allocated.
TEST_P(AllocationSweep, EveryAllocationFailsCleanly) {
  const Sweep& c = GetParam();
  std::set<std::string> seen;
  bool succeeded = false;
  for (int64_t nth = 1; nth < 80 && !succeeded; ++nth) {
    const int64_t live = kmsc_TestLiveBlocks();
    {
      OpenFit fit(dir.file("w.fit"));
      ASSERT_NE(fit.file(), nullptr);
      std::vector<uint8_t> block;
      int result = 0;
      const auto printed = printedBy([&] {
        kmsc_TestFailAllocation(nth);
        result = fit.read(c.layer, 1, 0, block);
        kmsc_TestFailAllocation(0);
      });
      if (result == 0) {
        succeeded = true;
        EXPECT_EQ(block, good) << "allocation " << nth;
        EXPECT_TRUE(printed.empty()) << "allocation " << nth;
      } else {
        ASSERT_FALSE(printed.empty()) << "allocation " << nth << " failed silently";
        seen.insert(printed.front().message);
        if (printed.front().message == kPixelData && printed.size() > 1 &&
            printed[1].routine == "BaseDataStackCreateFromBaseData") {
          EXPECT_EQ(printed[1].message, "can't allocate space");
          seen.insert("can't allocate space");
        }
      }
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), live) << "allocation " << nth;
  }
  EXPECT_TRUE(succeeded);
  for (const std::string& message : c.mustSee) EXPECT_TRUE(seen.count(message)) << message;
}

// The same sweep when the host cannot make reports either, as when the
// process is out of memory: every failed read still returns -1, none may
// crash or leave anything allocated, and a read that succeeds delivers the
// right pixels.
TEST_P(AllocationSweep, NoReportsMadeEither) {
  const Sweep& c = GetParam();
  for (int64_t nth = 1; nth < 80; ++nth) {
    const int64_t live = kmsc_TestLiveBlocks();
    const int64_t reports = kerr_TestLiveReports();
    bool allocationFailed = true;
    {
      OpenFit fit(dir.file("w.fit"));
      ASSERT_NE(fit.file(), nullptr);
      std::vector<uint8_t> block;
      const int64_t allocations = kmsc_TestAllocationCount();
      kerr_TestFailReports(1);
      kmsc_TestFailAllocation(nth);
      const int result = fit.read(c.layer, 1, 0, block);
      // The nth allocation was reached only if the read made at least nth.
      allocationFailed = kmsc_TestAllocationCount() - allocations >= nth;
      kmsc_TestFailAllocation(0);
      kerr_TestFailReports(0);
      if (!allocationFailed || !c.fallsBack) {
        EXPECT_EQ(result, allocationFailed ? -1 : 0) << "allocation " << nth;
      }
      if (result == 0) {
        EXPECT_EQ(block, good) << "allocation " << nth;
      }
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), live) << "allocation " << nth;
    EXPECT_EQ(kerr_TestLiveReports(), reports) << "allocation " << nth;
    if (!allocationFailed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AllocationSweep,
    testing::Values(
        Sweep{"hsv_u16_bip",
              kHsvBipU16,
              1,
              {"Could not allocate memory for image buffer", "Could not allocate memory",
               "Error reading pixel data", "Memory allocation error. Cannot convert HSV image"}},
        Sweep{"cmyk_u8_bsq",
              kCmykBsqU8,
              2,
              {"Could not allocate memory for image buffer", "Could not allocate memory",
               "can't allocate space", "Memory allocation error. Cannot convert CMYK image"}},
        Sweep{"cmyk_black_u1_bil",
              kCmykBilU1,
              3,
              {"Could not allocate memory for image buffer", "Could not allocate memory"},
              true},
        Sweep{"cmy_u1_bip",
              kCmyBipU1,
              0,
              {"Could not allocate memory for image buffer", "Could not allocate memory",
               "Error reading pixel data"}},
        // Tile (1, 0) missing from the file: the conversions run on one sample.
        Sweep{"hsv_u16_bip_missing",
              keeping(kHsvBipU16, 1),
              1,
              {"Could not allocate memory for image buffer", "Could not allocate memory",
               "Memory allocation error. Cannot convert HSV image"}},
        Sweep{"cmyk_u8_bsq_missing",
              keeping(kCmykBsqU8, 4),
              2,
              {"Could not allocate memory for image buffer", "Could not allocate memory",
               "can't allocate space", "Memory allocation error. Cannot convert CMYK image"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
