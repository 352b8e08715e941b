// fithost convert to FIT: every interleave and tile size gives the bytes the
// fixture writer gives the same image in that layout; models the plug-in
// converts on reading; a truncated input; a failed write that keeps the
// existing output; and the options' refusals.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_fithost.h"
#include "support/fit_writer.h"

namespace {

using fithost_test::describe;
using fithost_test::runFithost;
using fithost_test::RunResult;
using fittest::FitSpec;

struct Layout {
  const char* interleave;
  int32_t code;
  int32_t tileWidth, tileHeight;
  int32_t group;  // BSQ's --tile-channels; 0 leaves it out
};

struct Copy {
  const char* name;
  FitSpec source;
  std::vector<Layout> layouts;
};

FitSpec sourceSpec(int32_t type, int32_t interleave, int32_t channels, int32_t model) {
  FitSpec s = fittest::withGrid({}, 21, 13, 8, 5);
  s.pixelType = type;
  s.interleave = interleave;
  s.channels = channels;
  s.colourModel = model;
  s.coordinateSpace = 4;
  return s;
}

TEST(ConvertToFit, EveryInterleaveAndTileSizeKeepsEverySample) {
  const Copy copies[] = {
      {"u16 BIL RGB",
       sourceSpec(fittest::kU16, fittest::kBil, 3, 3),
       {{"BIP", fittest::kBip, 8, 5, 0},
        {"BIL", fittest::kBil, 16, 16, 0},
        {"BSQ", fittest::kBsq, 7, 3, 0},
        {"BSQ", fittest::kBsq, 64, 64, 2},
        {"BSQ", fittest::kBsq, 8, 5, 3},
        {"BIP", fittest::kBip, 1, 1, 0}}},
      {"u1 luminance",
       sourceSpec(fittest::kU1, fittest::kBsq, 1, 2),
       {{"BSQ", fittest::kBsq, 12, 2, 0}, {"BIP", fittest::kBsq, 3, 9, 0}}},
      {"f64 four channels",
       sourceSpec(fittest::kF64, fittest::kBsq, 4, 11),
       {{"BIL", fittest::kBil, 5, 13, 0}, {"BSQ", fittest::kBsq, 21, 1, 4}}},
  };
  fittest::TempDir dir;
  for (const Copy& copy : copies) {
    const std::string in = dir.file("in.fit");
    ASSERT_TRUE(fittest::writeFit(in, fittest::makeWrittenImage(copy.source)));
    for (const Layout& l : copy.layouts) {
      const std::string tile = std::to_string(l.tileWidth) + "x" + std::to_string(l.tileHeight);
      SCOPED_TRACE(std::string(copy.name) + " to " + l.interleave + " " + tile);
      std::vector<std::string> args = {"convert",      in,           dir.file("out.fit"),
                                       "--interleave", l.interleave, "--tile",
                                       tile,           "--overwrite"};
      if (l.group) args.insert(args.end(), {"--tile-channels", std::to_string(l.group)});
      const RunResult r = runFithost(args);
      ASSERT_EQ(r.status, 0) << describe(r);
      FitSpec out = fittest::withGrid(copy.source, copy.source.width, copy.source.height,
                                      l.tileWidth, l.tileHeight);
      // One channel is marked BIP, whose bytes are those of every interleave.
      out.interleave = out.channels == 1 ? fittest::kBip : l.code;
      out.tileChannels = l.group ? l.group : 1;
      EXPECT_EQ(fittest::readBytes(dir.file("out.fit")),
                fittest::encodeFile(fittest::makeWrittenImage(out)));
    }
  }
}

// What the plug-in converts on reading is copied as it reads, under the model
// of what it delivers.
TEST(ConvertToFit, ConvertedModelsKeepWhatTheReaderDelivers) {
  struct Model {
    int32_t source, copy;
  };
  fittest::TempDir dir;
  for (const Model m : {Model{7, 3}, Model{6, 3}, Model{1, 2}, Model{9, 9}}) {
    SCOPED_TRACE(m.source);
    FitSpec s = sourceSpec(fittest::kU8, fittest::kBip, m.source == 1 ? 1 : 3, m.source);
    s.maximum = 255;
    const std::string in = dir.file("in.fit"), out = dir.file("out.fit");
    ASSERT_TRUE(fittest::writeFit(in, fittest::makeImage(s)));
    ASSERT_EQ(runFithost({"convert", in, out, "--overwrite"}).status, 0);
    const std::vector<uint8_t> bytes = fittest::readBytes(out);
    ASSERT_GE(bytes.size(), 80u);
    EXPECT_EQ(bytes[35], m.copy) << "the colour model word";
    const std::vector<std::string> read = fithost_test::checksumsOf(runFithost({"read", in}).out);
    EXPECT_EQ(read.size(), static_cast<size_t>(s.channels));
    EXPECT_EQ(fithost_test::checksumsOf(runFithost({"read", out}).out), read);
  }
}

// A file whose coordinate space places nothing still copies, placed by the first.
TEST(ConvertToFit, AnUndefinedCoordinateSpaceBecomesTheFirst) {
  fittest::TempDir dir;
  FitSpec s = sourceSpec(fittest::kU8, fittest::kBip, 3, 3);
  s.coordinateSpace = 0;
  const std::string in = dir.file("in.fit"), out = dir.file("out.fit");
  ASSERT_TRUE(fittest::writeFit(in, fittest::makeWrittenImage(s)));
  const RunResult r = runFithost({"convert", in, out});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.err.find("coordinate space 0"), std::string::npos) << r.err;
  s.coordinateSpace = 1;
  EXPECT_EQ(fittest::readBytes(out), fittest::encodeFile(fittest::makeWrittenImage(s)));
}

TEST(ConvertToFit, ATruncatedInputIsRefusedUnlessMissingTilesAreAllowed) {
  fittest::TempDir dir;
  FitSpec s = sourceSpec(fittest::kU8, fittest::kBip, 3, 3);
  s.tilesPresent = 5;  // of 9
  const std::string in = dir.file("in.fit"), out = dir.file("out.fit");
  ASSERT_TRUE(fittest::writeFit(in, fittest::makeWrittenImage(s)));
  RunResult r = runFithost({"convert", in, out, "--interleave", "BSQ"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("4 of 9 tiles are missing"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));

  r = runFithost({"convert", in, out, "--interleave", "BSQ", "--allow-missing"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // The missing tiles are zeros in the copy, whole.
  const std::vector<std::string> read =
      fithost_test::checksumsOf(runFithost({"read", in, "--allow-missing"}).out);
  EXPECT_EQ(read.size(), 3u);
  EXPECT_EQ(fithost_test::checksumsOf(runFithost({"read", out}).out), read);
}

TEST(ConvertToFit, AFailedWriteKeepsTheExistingOutputWhole) {
  fittest::TempDir dir;
  FitSpec s = fittest::withGrid(sourceSpec(fittest::kU16, fittest::kBil, 3, 3), 300, 200, 64, 64);
  const std::string in = dir.file("in.fit"), out = dir.file("out.fit");
  ASSERT_TRUE(fittest::writeFit(in, fittest::makeImage(s)));
  const std::vector<uint8_t> old = {'k', 'e', 'e', 'p'};
  ASSERT_TRUE(fittest::writeBytes(out, old));
  fithost_test::RunControl control;
  control.inChild = [] {
    const rlimit limit{65536, 65536};  // the copy needs more
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  const RunResult r =
      runFithost({"convert", in, out, "--interleave", "BSQ", "--overwrite"}, control);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
  EXPECT_EQ(fittest::readBytes(out), old);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), 2u) << "no temporary file is left";
}

TEST(ConvertToFit, RefusesLayoutOptionsItCannotUse) {
  fittest::TempDir dir;
  const std::string in = dir.file("in.fit");
  ASSERT_TRUE(
      fittest::writeFit(in, fittest::makeImage(sourceSpec(fittest::kU8, fittest::kBip, 3, 3))));
  struct Refusal {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Refusal refusals[] = {
      {{"--interleave", "BXQ"}, 2, "BIP, BIL or BSQ"},
      {{"--tile", "0x4"}, 2, "WxH"},
      {{"--tile-channels", "2"}, 2, "--interleave BSQ"},
      {{"--interleave", "BSQ", "--tile-channels", "4"}, 1, "tile channel count"},
      {{"--tile", "70000x70000"}, 1, "2 GiB"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.args.front());
    std::vector<std::string> args = {"convert", in, dir.file("out.fit")};
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    const RunResult r = runFithost(args);
    EXPECT_EQ(r.status, refusal.status) << describe(r);
    EXPECT_NE(r.err.find(refusal.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.fit")));
  }
}

}  // namespace
