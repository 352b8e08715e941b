// Reading the FIT header at open: the fields it fills, and the headers it refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "format/colour_models.h"
#include "format/layout.h"
#include "io/fit_file.h"
#include "support/fit_writer.h"
#include "support/print_capture.h"

namespace {

using enum fittest::PixelTypeIndex;

using fittest::FitSpec;
using fittest::putWord;

struct Patch {
  int offset;
  uint32_t word;
};

struct Expect {
  int32_t index = -1, host = -1, bytesPerSample = -1, interleave = -1, windowRows = -1;
  int32_t bytesPerTile = -1, totalTiles = -1, tilesPresent = -1;
};

struct Case {
  const char* name;
  FitSpec fitSpec;
  std::vector<Patch> patches;
  Expect expect;
};

FitSpec truncated(FitSpec s, int64_t tiles, int64_t extra) {
  s.tilesPresent = tiles;
  s.extraBytes = extra;
  return s;
}

FitSpec worked() {
  return {.pixelType = kU16,
          .interleave = fit::kInterleaveBSQ,
          .width = 1000,
          .height = 700,
          .channels = 3,
          .tileWidth = 128,
          .tileHeight = 128,
          .tilesPresent = 1};
}

FitSpec withOffset(FitSpec s, int32_t offset) {
  s.dataOffset = offset;
  return s;
}

class HeaderTest : public testing::Test {
 protected:
  void SetUp() override { baseline_ = kmsc_TestLiveBlocks(); }
  void TearDown() override { EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_); }
  std::string write(const std::vector<uint8_t>& bytes) {
    std::string path = dir_.file("h" + std::to_string(serial_++) + ".fit");
    EXPECT_TRUE(fittest::writeBytes(path, bytes));
    return path;
  }
  fittest::TempDir dir_;
  int serial_ = 0;
  int64_t baseline_ = 0;
};

TEST_F(HeaderTest, FieldsFollowFromTheHeader) {
  const Case cases[] = {
      {"word 0 is u1",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ},
       {{20, 0}},
       {.index = 0, .host = 0, .bytesPerSample = 1, .bytesPerTile = 8}},
      {"word 2 is u8",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ},
       {{20, 2}},
       {.index = 1, .host = 3, .bytesPerSample = 1, .bytesPerTile = 64}},
      {"word 3 is u8",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ},
       {{20, 3}},
       {.index = 1, .host = 3, .bytesPerSample = 1}},
      {"word 16 is s16",
       FitSpec{.pixelType = kS16, .interleave = fit::kInterleaveBSQ},
       {},
       {.index = 4, .host = 6, .bytesPerSample = 2, .bytesPerTile = 128}},
      {"word 256 is f64",
       FitSpec{.pixelType = kF64, .interleave = fit::kInterleaveBSQ},
       {},
       {.index = 8, .host = 10, .bytesPerSample = 8, .bytesPerTile = 512}},
      {"one channel is BSQ whatever the word",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBIP},
       {},
       {.interleave = 4}},
      {"three channels with word 3 are BSQ",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ, .channels = 3},
       {{24, 3}},
       {.interleave = 4, .totalTiles = 12}},
      {"three channels BIP",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBIP, .channels = 3},
       {},
       {.interleave = 1, .bytesPerTile = 192, .totalTiles = 4}},
      {"three channels BIL",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBIL, .channels = 3},
       {},
       {.interleave = 2, .bytesPerTile = 192, .totalTiles = 4}},
      {"tile height 128",
       FitSpec{
           .pixelType = kU8, .interleave = fit::kInterleaveBSQ, .tileWidth = 8, .tileHeight = 128},
       {},
       {.windowRows = 1024}},
      {"tile height 100",
       FitSpec{
           .pixelType = kU8, .interleave = fit::kInterleaveBSQ, .tileWidth = 8, .tileHeight = 100},
       {},
       {.windowRows = 1100}},
      {"tile height 3",
       FitSpec{
           .pixelType = kU8, .interleave = fit::kInterleaveBSQ, .tileWidth = 8, .tileHeight = 3},
       {},
       {.windowRows = 1026}},
      {"tile height 2000",
       FitSpec{
           .pixelType = kU8, .interleave = fit::kInterleaveBSQ, .tileWidth = 8, .tileHeight = 2000},
       {},
       {.windowRows = 2000}},
      {"u1 lines of 13 bytes",
       FitSpec{.pixelType = kU1,
               .interleave = fit::kInterleaveBSQ,
               .tileWidth = 100,
               .tileHeight = 100},
       {},
       {.bytesPerTile = 1300}},
      {"2.5 tiles present",
       truncated(FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ}, 2, 32),
       {},
       {.totalTiles = 4, .tilesPresent = 2}},
      {"tiles present from the data offset",
       withOffset(truncated(FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ}, 2, 32),
                  200),
       {},
       {.tilesPresent = 0}},
      {"worked example",
       worked(),
       {},
       {.index = 3,
        .host = 5,
        .bytesPerSample = 2,
        .interleave = 4,
        .windowRows = 1024,
        .bytesPerTile = 32768,
        .totalTiles = 144,
        .tilesPresent = 1}},
      {"depth 0 like 1",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ},
       {{12, 0}},
       {.index = 1}},
      {"magic is not read",
       FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ},
       {{0, 0x58583032}},
       {.index = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = fittest::fileOf(c.fitSpec);
    for (const Patch& p : c.patches) putWord(bytes, p.offset, p.word);
    FitFile* f = fitFileOpen(write(bytes).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const Expect& e = c.expect;
    auto check = [](int32_t want, int32_t got, const char* what) {
      if (want >= 0) {
        EXPECT_EQ(got, want) << what;
      }
    };
    check(e.index, f->pixelTypeIndex, "pixel-type index");
    check(e.host, f->hostPixelType, "host pixel type");
    check(e.bytesPerSample, f->bytesPerSample, "bytes per sample");
    check(e.interleave, f->interleave, "interleave");
    check(e.windowRows, f->windowRows, "mapping-window rows");
    check(e.bytesPerTile, f->bytesPerTile, "bytes per tile");
    check(e.totalTiles, f->totalTiles, "total tiles");
    check(e.tilesPresent, f->tilesPresent, "tiles present");
    EXPECT_EQ(fitFileClose(f), 0);
  }
}

TEST_F(HeaderTest, ScalarFieldsAreStoredAsRead) {
  const FitSpec s{.pixelType = kF32,
                  .interleave = fit::kInterleaveBIL,
                  .width = 33,
                  .height = 9,
                  .channels = 3,
                  .tileWidth = 16,
                  .tileHeight = 4,
                  .tileChannels = 3,
                  .colourModel = fit::kModelBgr,
                  .coordinateSpace = 6,
                  .minimum = -2.5,
                  .maximum = 1e300,
                  .dataOffset = 120};
  FitFile* f = fitFileOpen(write(fittest::fileOf(s)).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 33);
  EXPECT_EQ(f->height, 9);
  EXPECT_EQ(f->channelCount, 3);
  EXPECT_EQ(f->tileWidth, 16);
  EXPECT_EQ(f->tileHeight, 4);
  EXPECT_EQ(f->tilesAcross, 3);
  EXPECT_EQ(f->tilesDown, 3);
  EXPECT_EQ(f->tileChannelCount, 3);
  EXPECT_EQ(f->colourModel, 9);
  EXPECT_EQ(f->coordinateSpace, 6);
  EXPECT_EQ(f->minimum, -2.5);
  EXPECT_EQ(f->maximum, 1e300);
  EXPECT_EQ(f->dataOffset, 120);
  EXPECT_EQ(f->tilesPresent, (f->fileSize - 120) / f->bytesPerTile);
  EXPECT_EQ(fitFileClose(f), 0);
}

// Each refused header: a failed open, the printed chain, nothing left behind.
TEST_F(HeaderTest, HostileHeadersAreRefusedWithAReport) {
  struct Hostile {
    const char* message;
    FitSpec fitSpec;
    std::vector<Patch> patches;
  };
  const FitSpec plain{.pixelType = kU8, .interleave = fit::kInterleaveBSQ};
  const FitSpec three{.pixelType = kU8, .interleave = fit::kInterleaveBSQ, .channels = 3};
  const Hostile cases[] = {
      {"Unknown version", plain, {{0, 0x49543031}}},
      {"Unknown version", plain, {{0, 0x49540000}}},
      {"zSize must be 1", plain, {{12, 2}}},
      {"zSize must be 1", plain, {{12, 0xFFFFFFFF}}},
      {"Invalid pixel type in file header", plain, {{20, 512}}},
      {"Invalid pixel type in file header", plain, {{20, 0x80000000}}},
      {"Invalid tile width in file header", plain, {{36, 0}}},
      {"Invalid tile width in file header", plain, {{36, 0xFFFFFFFB}}},
      {"Invalid tile height in file header", plain, {{40, 0}}},
      {"Invalid tile channel count in file header", three, {{48, 0}}},
      {"Invalid tile channel count in file header", three, {{48, 0xFFFFFFFF}}},
      {"Invalid tile channel count in file header", three, {{48, 0x40000000}}},
      {"Invalid width in file header", plain, {{4, 0xFFFFFFFF}}},
      {"Invalid height in file header", plain, {{8, 0x80000000}}},
      {"Invalid channel count in file header", plain, {{16, 0xFFFFFFFE}}},
      {"Invalid channel count (more than the 1048576 channels a FIT file may have) in file header",
       plain,
       {{16, 0x1000000}}},
      {"Invalid channel count (more than the 1048576 channels a FIT file may have) in file header",
       plain,
       {{16, 0x100001}}},
      {"Invalid data offset in file header", plain, {{72, 0xFFFFFFFF}}},
      {"Invalid bytes per tile in file header", plain, {{36, 65536}, {40, 65536}}},
      {"Invalid total tiles in file header",
       plain,
       {{4, 0x7FFFFFFF}, {8, 0x7FFFFFFF}, {36, 1}, {40, 1}}},
      {"Invalid largest tile buffer in file header",
       plain,
       {{16, 256}, {20, 1}, {36, 4096}, {40, 4096}}},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<uint8_t> bytes = fittest::fileOf(c.fitSpec);
    for (const Patch& p : c.patches) putWord(bytes, p.offset, p.word);
    std::string path = write(bytes);
    for (const char* mode : {"rb", "r+b"}) {
      fittest::PrintCapture printed;
      errno = 0;
      EXPECT_EQ(fitFileOpen(path.c_str(), mode), nullptr);
      EXPECT_EQ(printed.text(), "fitFileOpen [2] Error reading file parameters for " + path +
                                    "\n  readParameters [2] " + c.message + "\n");
      EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
    }
    EXPECT_EQ(fittest::readBytes(path), bytes);
  }
}

TEST_F(HeaderTest, AFailedHeaderReadIsReportedOverTheHostsReport) {
  std::string path =
      write(fittest::fileOf(FitSpec{.pixelType = kU8, .interleave = fit::kInterleaveBSQ}));
  fittest::PrintCapture printed;
  errno = 0;
  kfio_TestShortReads(0, 1);
  EXPECT_EQ(fitFileOpen(path.c_str(), "rb"), nullptr);
  kfio_TestReset();
  std::string expected = "fitFileOpen [2] Error reading file parameters for " + path +
                         "\n  readParameters [2] Error reading file header\n    kfio_ReadSeq";
  EXPECT_EQ(printed.text().substr(0, expected.size()), expected);
}

}  // namespace
