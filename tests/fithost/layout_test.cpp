// What fithost learns from a file's header itself: the layout that info
// shows, the tiles a truncated file is missing, the header a created file
// gets, and how far a read-ahead failure reaches.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "run_fithost.h"
#include "support/fit_writer.h"

namespace {

// The end-to-end runner's helpers, by their own names.
using namespace fithost_test;
using fittest::FitImage;
using fittest::FitSpec;

std::string hex64(const std::vector<uint8_t>& bytes) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
  return text;
}

// The checksum fithost read gives channel k: the image area of the blocks the
// plug-in must deliver, zeros for the tiles the file does not hold.
std::string expectedChecksum(const FitImage& image, int k) {
  const FitSpec& s = image.fitSpec;
  const size_t bytes = static_cast<size_t>(fittest::bytesPerSample(s.pixelType));
  const size_t line = static_cast<size_t>(s.width) * bytes;
  std::vector<uint8_t> area(line * static_cast<size_t>(s.height));
  for (int r = 0; r * s.tileHeight < s.height; ++r)
    for (int c = 0; c * s.tileWidth < s.width; ++c) {
      const std::vector<uint8_t> block = fittest::expectedBlock(image, k, r, c);
      const int x0 = c * s.tileWidth;
      const size_t copy = static_cast<size_t>(std::min(s.tileWidth, s.width - x0)) * bytes;
      for (int i = 0; i < s.tileHeight && r * s.tileHeight + i < s.height; ++i)
        std::memcpy(&area[static_cast<size_t>(r * s.tileHeight + i) * line +
                          static_cast<size_t>(x0) * bytes],
                    &block[static_cast<size_t>(i) * s.tileWidth * bytes], copy);
    }
  return hex64(area);
}

size_t countOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

FitSpec specOf(int pixelType, int interleave, int channels, int colourModel) {
  FitSpec s;
  s.pixelType = pixelType;
  s.interleave = interleave;
  s.channels = channels;
  s.colourModel = colourModel;
  s.width = 50;
  s.height = 41;
  s.tileWidth = 16;
  s.tileHeight = 8;
  return s;
}

// ---- info shows the layout ---------------------------------------------------

struct LayoutCase {
  const char* label;
  FitSpec fitSpec;
  const char* interleave;
  const char* modelName;  // null: a model the plug-in does not read
};

TEST(Layout, InfoShowsWhatTheHeaderSays) {
  std::vector<LayoutCase> cases = {
      {"u8 BIP RGB", specOf(1, 1, 3, 3), "BIP", "RGB"},
      {"u16 BIL BGR", specOf(3, 2, 3, 9), "BIL", "BGR"},
      {"f32 BSQ luminances", specOf(7, 4, 5, 11), "BSQ", "luminance channels"},
      {"u16 BSQ grouped CMYK", specOf(3, 4, 4, 8), "BSQ", "CMYK"},
      {"one channel says BIP", specOf(1, 1, 1, 2), "BSQ", "luminance"},
      {"unknown model", specOf(1, 4, 2, 42), "BSQ", nullptr},
      {"truncated", specOf(1, 1, 3, 6), "BIP", "HSV"},
      {"data far from the header", specOf(4, 4, 2, 11), "BSQ", "luminance channels"},
  };
  cases[1].fitSpec.coordinateSpace = 6;
  cases[3].fitSpec.tileChannels = 4;
  cases[6].fitSpec.tilesPresent = 7;
  cases[6].fitSpec.extraBytes = 5;
  cases[7].fitSpec.dataOffset = 1000;
  fittest::TempDir dir;
  const std::string path = dir.file("in.fit");
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    const FitSpec& s = c.fitSpec;
    ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(s)));
    const int64_t total = fittest::storedTileCount(s);
    const int64_t present = s.tilesPresent >= 0 ? s.tilesPresent : total;

    const RunResult r = runFithost({"info", path, "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["interleave"], c.interleave);
    // BIP and BIL tiles hold every channel, and their headers say so.
    EXPECT_EQ(j["tile_channels"], std::string(c.interleave) == "BSQ" ? s.tileChannels : s.channels);
    EXPECT_EQ(j["colour_model"], s.colourModel);
    EXPECT_EQ(j["colour_model_name"], c.modelName ? nlohmann::json(c.modelName) : nullptr);
    EXPECT_EQ(j["coordinate_space"], s.coordinateSpace);
    EXPECT_EQ(j["data_offset"], s.dataOffset);
    EXPECT_EQ(j["tiles_present"], present);
    EXPECT_EQ(j["tiles_total"], total);

    const RunResult text = runFithost({"info", path});
    ASSERT_EQ(text.status, 0) << describe(text);
    const std::string tiles =
        "Tiles present: " + std::to_string(present) + " of " + std::to_string(total) + "\n";
    EXPECT_NE(text.out.find(tiles), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(std::string("Interleave: ") + c.interleave), std::string::npos)
        << text.out;
    const std::string model = "model " + std::to_string(s.colourModel) +
                              (c.modelName ? std::string(" (") + c.modelName + ")" : "");
    EXPECT_NE(text.out.find(model), std::string::npos) << text.out;
  }
}

// ---- missing tiles -----------------------------------------------------------

TEST(MissingTiles, ConvertReadAndStatisticsRefuseATruncatedFileUnlessAllowed) {
  struct Truncation {
    const char* label;
    FitSpec fitSpec;
    const char* says;  // empty: nothing is missing
  };
  std::vector<Truncation> cases = {
      {"BIP, 5 tiles and a partial one", specOf(1, 1, 3, 3), "19 of 24 tiles are missing"},
      {"BSQ, channel 0 only", specOf(3, 4, 3, 11), "48 of 72 tiles are missing"},
      {"no tile at all", specOf(1, 4, 1, 2), "24 of 24 tiles are missing"},
      {"every tile and a partial one", specOf(1, 2, 2, 11), ""},
  };
  cases[0].fitSpec.tilesPresent = 5, cases[0].fitSpec.extraBytes = 100;
  cases[1].fitSpec.tilesPresent = 24;
  cases[2].fitSpec.tilesPresent = 0, cases[2].fitSpec.extraBytes = 3;
  cases[3].fitSpec.tilesPresent = 24, cases[3].fitSpec.extraBytes = 7;
  fittest::TempDir dir;
  const std::string path = dir.file("in.fit");
  const std::string out = dir.file("out.tif");
  for (const Truncation& c : cases) {
    SCOPED_TRACE(c.label);
    const FitImage image = fittest::makeImage(c.fitSpec);
    ASSERT_TRUE(fittest::writeFit(path, image));
    std::vector<std::string> expected;
    expected.reserve(c.fitSpec.channels);
    for (int k = 0; k < c.fitSpec.channels; ++k) expected.push_back(expectedChecksum(image, k));
    const bool missing = c.says[0] != '\0';

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"read", path},
                                               {"read", path, "--read-ahead"},
                                               {"convert", path, out, "--overwrite"},
                                               {"info", path, "--stats"}}) {
      SCOPED_TRACE(args[0] + " " + (args.size() > 2 ? args[2] : ""));
      std::filesystem::remove(out);
      RunResult r = runFithost(args);
      if (missing) {
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("--allow-missing"), std::string::npos) << describe(r);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(std::filesystem::exists(out));
      } else {
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(r.err.empty()) << describe(r);
      }

      std::vector<std::string> allowed = args;
      allowed.push_back("--allow-missing");
      r = runFithost(allowed);
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(r.err.find("warning: ") != std::string::npos, missing) << describe(r);
      if (missing) {
        EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
      }
      if (args[0] == "read") {
        EXPECT_EQ(checksumsOf(r.out), expected) << r.out;
      } else if (args[0] == "convert") {
        EXPECT_TRUE(std::filesystem::exists(out));
      } else {
        EXPECT_NE(r.out.find("Statistics:"), std::string::npos) << r.out;
      }
      // -q keeps the warning out too: it is no error.
      allowed.insert(allowed.begin(), "-q");
      r = runFithost(allowed);
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_TRUE(r.err.empty()) << describe(r);
    }
  }
}

// ---- created files -----------------------------------------------------------

struct CreateCase {
  const char* type;
  int pixelType;  // its index
  int width, height, layers, tileWidth, tileHeight;
};

TEST(Create, TheCreatedFileHasItsHeaderAndReadsBackAsZeros) {
  const CreateCase cases[] = {
      {"u1", 0, 100, 30, 1, 12, 10},  // 1-bit lines that end inside a byte
      {"u8", 1, 1000, 700, 3, 128, 128}, {"s16", 4, 33, 17, 2, 16, 16},  // edge tiles on both sides
      {"f64", 8, 5, 5, 4, 8, 8},     // one tile larger than the image
      {"u16", 3, 300, 40, 1, 0, 0},  // the default tile: 256 x 256 cut to the image
      {"u1", 0, 5, 3, 3, 0, 0},      // 1-bit widths in whole bytes
  };
  fittest::TempDir dir;
  const std::string path = dir.file("new.fit");
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::string> args = {"create",
                                     path,
                                     "--overwrite",
                                     "--type",
                                     c.type,
                                     "--size",
                                     std::to_string(c.width) + "x" + std::to_string(c.height),
                                     "--layers",
                                     std::to_string(c.layers)};
    if (c.tileWidth)
      args.insert(args.end(),
                  {"--tile", std::to_string(c.tileWidth) + "x" + std::to_string(c.tileHeight)});
    RunResult r = runFithost(args);
    ASSERT_EQ(r.status, 0) << describe(r);

    // The header the independent writer gives the same file, over a data area of zeros.
    FitSpec s;
    s.pixelType = c.pixelType;
    // One layer is marked BIP, whose bytes are those of every interleave.
    s.interleave = c.layers == 1 ? 1 : 4;
    s.channels = c.layers;
    s.width = c.width;
    s.height = c.height;
    s.tileWidth = c.tileWidth ? c.tileWidth : std::min(c.width, 256);
    if (!c.tileWidth && c.pixelType == 0) s.tileWidth = (s.tileWidth + 7) / 8 * 8;
    s.tileHeight = c.tileHeight ? c.tileHeight : std::min(c.height, 256);
    s.colourModel = c.layers == 1 ? 2 : c.layers == 3 ? 3 : 11;
    s.coordinateSpace = 1;
    const std::vector<uint8_t> bytes = fittest::readBytes(path);
    ASSERT_EQ(bytes.size(), size_t(80 + fittest::storedTileCount(s) * fittest::storedTileBytes(s)));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 80), fittest::headerBytes(s));
    EXPECT_TRUE(std::all_of(bytes.begin() + 80, bytes.end(), [](uint8_t b) { return b == 0; }));

    r = runFithost({"info", path, "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.err.empty()) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["pixel_type"], c.type);
    EXPECT_EQ(j["channels"], c.layers);
    EXPECT_EQ(j["tiles_present"], j["tiles_total"]);
    EXPECT_FALSE(j["transform"].is_null());

    const std::vector<uint8_t> zeros(static_cast<size_t>(c.width) * c.height *
                                     fittest::bytesPerSample(c.pixelType));
    for (const char* mode : {"", "--read-ahead"}) {
      std::vector<std::string> args = {"read", path};
      if (mode[0]) args.push_back(mode);
      r = runFithost(args);
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(checksumsOf(r.out), std::vector<std::string>(c.layers, hex64(zeros))) << r.out;
    }
  }
}

// ---- a failure in the middle of a read-ahead read ------------------------------

// A file that shrinks under a slow read: its last four tile rows go while
// the first are read, so every tile read there fails, and none before it.
TEST(ReadAhead, AMidFileFailureStopsWithinOneTileRow) {
  FitSpec s = specOf(1, 1, 3, 3);
  s.width = 32 * 8;
  s.height = 16 * 8;
  s.tileWidth = s.tileHeight = 8;
  fittest::TempDir dir;
  const std::string path = dir.file("in.fit");
  const fittest::FitImage image = fittest::makeImage(s);
  const int64_t keep = 80 + int64_t{12} * 32 * fittest::storedTileBytes(s);
  struct Run {
    std::vector<std::string> args;
    size_t mostChains;  // the failing tile, and each tile announced ahead of the reads
  };
  // read --read-ahead gives each layer a file and a worker of its own.
  const Run runs[] = {{{"read", path}, 1},
                      {{"read", path, "--read-ahead"}, size_t{3} * 32},
                      {{"convert", path, dir.file("o.tif"), "--read-ahead"}, size_t{3} * 32}};
  for (const auto& [args, mostChains] : runs) {
    SCOPED_TRACE(args[0] + " " + args.back());
    ASSERT_TRUE(fittest::writeFit(path, image));
    // A millisecond a read keeps the reads of the first twelve tile rows
    // going well past the cut: at least 384 ms.
    const RunResult r = runFithost(args, shrinkDuringSlowRead(path, keep, 1000));
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(countOf(r.err, "fithost: "), 1u) << describe(r);
    EXPECT_NE(r.err.find("reading tile (12, 0) of layer 0"), std::string::npos) << describe(r);
    // The worker decodes, and reports, at most one tile row of each layer ahead.
    const size_t chains = countOf(r.err, "Error reading pixel data");
    EXPECT_GE(chains, 1u) << describe(r);
    EXPECT_LE(chains, mostChains) << describe(r);
    EXPECT_EQ(countOf(r.err, "in.fit changed while it was read"), chains) << describe(r);
  }
}

}  // namespace
