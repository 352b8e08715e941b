// fithost read over many layers: the checksums do not depend on how the
// layers are spread over open files, workers and threads, nor on how a tile
// row's lines are cut into tiles; and a failure in the middle of the file
// ends every layer with one report from fithost.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_fithost.h"
#include "support/fit_writer.h"

namespace {

// The end-to-end runner's helpers, by their own names.
using namespace fithost_test;
using fittest::FitImage;
using fittest::FitSpec;

// XXH64 of channel k's image area in image order, from the writer's blocks.
std::string imageChecksum(const FitImage& image, int k) {
  const FitSpec& s = image.fitSpec;
  const int bytes = fittest::bytesPerSample(s.pixelType);
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  for (int r = 0; r * s.tileHeight < s.height; ++r) {
    std::vector<std::vector<uint8_t>> blocks;
    for (int c = 0; c * s.tileWidth < s.width; ++c)
      blocks.push_back(fittest::expectedBlock(image, k, r, c));
    for (int i = 0; i < s.tileHeight && r * s.tileHeight + i < s.height; ++i)
      for (int c = 0; c * s.tileWidth < s.width; ++c) {
        const size_t samples =
            static_cast<size_t>(std::min(s.tileWidth, s.width - c * s.tileWidth));
        XXH64_update(state, &blocks[c][static_cast<size_t>(i) * s.tileWidth * bytes],
                     samples * bytes);
      }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH64_digest(state)));
  XXH64_freeState(state);
  return text;
}

size_t countOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

// Ten luminance channels: more layers than read-ahead opens files, so that
// some files carry two layers and their workers serve both.
FitSpec tenChannels(int pixelType, int interleave, int width, int height, int tw, int th) {
  FitSpec s;
  s.pixelType = pixelType;
  s.interleave = interleave;
  s.channels = 10;
  s.colourModel = 11;
  s.width = width;
  s.height = height;
  s.tileWidth = tw;
  s.tileHeight = th;
  return s;
}

struct ShapeCase {
  const char* label{};
  FitSpec fitSpec;
};

FitSpec withChannels(FitSpec s, int channels) {
  s.channels = channels;
  return s;
}

TEST(ReadLayers, ChecksumsAreTheSameForEveryWayOfSpreadingTheLayers) {
  const ShapeCase shapes[] = {
      // Tile rows of several tiles, the last column and row cropped.
      {"bsq u16 cropped", tenChannels(3, 4, 50, 41, 16, 8)},
      // One tile across whose lines are the image's: a tile row is one run.
      {"bip u8 one tile wide", tenChannels(1, 1, 16, 30, 16, 8)},
      // One tile across, wider than the image: every line cropped.
      {"bil f32 one cropped tile wide", tenChannels(7, 2, 13, 20, 16, 16)},
      // More layers than fithost reads at once: the later groups open the
      // layers anew, on the same files and threads.
      {"bip u8 more layers than a group", withChannels(tenChannels(1, 1, 20, 9, 8, 8), 300)},
  };
  const std::vector<std::vector<std::string>> modes = {
      {},
      {"--read-ahead"},
      {"--read-ahead", "--threads", "2"},
      {"--read-ahead", "--threads", "4", "--memmap"},
      {"--read-ahead", "--threads", "16"},
      {"--threads", "3"}};
  fittest::TempDir dir;
  for (const ShapeCase& shape : shapes) {
    const std::string path = dir.file("in.fit");
    const FitImage image = fittest::makeImage(shape.fitSpec);
    ASSERT_TRUE(fittest::writeFit(path, image));
    std::vector<std::string> expected;
    expected.reserve(shape.fitSpec.channels);
    for (int k = 0; k < shape.fitSpec.channels; ++k) expected.push_back(imageChecksum(image, k));
    for (const auto& mode : modes) {
      std::vector<std::string> args = {"read", path};
      args.insert(args.end(), mode.begin(), mode.end());
      const RunResult r = runFithost(args);
      SCOPED_TRACE(std::string(shape.label) + " " + ::testing::PrintToString(mode));
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(checksumsOf(r.out), expected) << r.out;
    }
  }
}

// The file shrinks under a slow read: its last four tile rows go while the
// first twelve are read, so every tile read there fails and none before it. Each read ends with one
// fithost report naming a failing tile of the first failing row, and the plug-in reports no more
// tiles than were announced (one tile row of each layer), each as read from a changed file.
TEST(ReadLayers, AMidFileFailureEndsEveryLayerWithOneReport) {
  const FitSpec s = tenChannels(1, 1, 64, 128, 16, 8);
  const int64_t keep = 80 + int64_t{12} * 4 * fittest::storedTileBytes(s);
  fittest::TempDir dir;
  const std::string path = dir.file("in.fit");
  const FitImage image = fittest::makeImage(s);
  const std::vector<std::vector<std::string>> modes = {
      {}, {"--read-ahead"}, {"--read-ahead", "--threads", "3"}, {"--threads", "2"}};
  for (const auto& mode : modes) {
    std::vector<std::string> args = {"read", path};
    args.insert(args.end(), mode.begin(), mode.end());
    SCOPED_TRACE(::testing::PrintToString(mode));
    ASSERT_TRUE(fittest::writeFit(path, image));
    // 3 ms a read: twelve rows of ten layers are 480 reads, at least 180 ms
    // even on eight files at once.
    const RunResult r = runFithost(args, shrinkDuringSlowRead(path, keep, 3000));
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.signal, 0) << describe(r);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(countOf(r.err, "fithost: "), 1u) << describe(r);
    EXPECT_NE(r.err.find("fithost: reading tile (12, "), std::string::npos) << describe(r);
    const size_t chains = countOf(r.err, "Error reading pixel data");
    EXPECT_GE(chains, 1u) << describe(r);
    EXPECT_LE(chains, size_t(s.channels) * 4) << describe(r);
    EXPECT_EQ(countOf(r.err, "in.fit changed while it was read"), chains) << describe(r);
  }
}

// Files that lack their last tiles, read as zeros: read-ahead announces only
// the tiles a layer's file holds, and the checksums stay those of a read
// without it, whichever layer the cut falls in.
TEST(ReadLayers, MissingTilesGiveTheSameChecksumsWithReadAhead) {
  // present whole tiles, and a part of the next so that a header-only file is longer than its
  // header.
  auto cut = [](FitSpec s, int64_t present) {
    s.tilesPresent = present;
    s.extraBytes = 5;
    return s;
  };
  FitSpec hsv = tenChannels(1, 4, 40, 29, 8, 8);
  hsv.channels = 3;
  hsv.colourModel = 6;
  const ShapeCase shapes[] = {
      // 20 tiles a channel: channel 3 holds 7 of them, the later channels none.
      {"bsq cut inside a channel", cut(tenChannels(1, 4, 40, 29, 8, 8), 67)},
      {"bip cut inside a tile row", cut(tenChannels(3, 1, 40, 29, 8, 8), 9)},
      {"bsq header only", cut(tenChannels(1, 4, 40, 29, 8, 8), 0)},
      // Every layer decodes from all three channels, the last one short.
      {"hsv, the value channel cut", cut(hsv, 46)},
  };
  const std::vector<std::vector<std::string>> modes = {
      {"--read-ahead"}, {"--read-ahead", "--threads", "3"}, {"--read-ahead", "--memmap"}};
  fittest::TempDir dir;
  for (const ShapeCase& shape : shapes) {
    SCOPED_TRACE(shape.label);
    const std::string path = dir.file("in.fit");
    ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(shape.fitSpec)));
    const RunResult plain = runFithost({"read", path, "--allow-missing", "-q"});
    ASSERT_EQ(plain.status, 0) << describe(plain);
    const std::vector<std::string> expected = checksumsOf(plain.out);
    ASSERT_EQ(expected.size(), size_t(shape.fitSpec.channels)) << plain.out;
    for (const auto& mode : modes) {
      std::vector<std::string> args = {"read", path, "--allow-missing", "-q"};
      args.insert(args.end(), mode.begin(), mode.end());
      SCOPED_TRACE(::testing::PrintToString(mode));
      const RunResult r = runFithost(args);
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(checksumsOf(r.out), expected) << r.out;
    }
  }
}

}  // namespace
