// End-to-end tests of the fithost binary: files made by the FIT writer go in,
// and what comes out (TIFF pixels, checksums, JSON, exit codes) is checked
// against the writer's own samples.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <xxhash.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_fithost.h"
#include "support/fit_writer.h"
#include "tiff_read.h"

namespace {

using fithost_test::checksumsOf;
using fithost_test::describe;
using fithost_test::runFithost;
using fithost_test::RunResult;
using fittest::FitImage;
using fittest::FitSpec;

FitImage writeImage(const std::string& path, const FitSpec& fitSpec) {
  FitImage image = fittest::makeImage(fitSpec);
  EXPECT_TRUE(fittest::writeFit(path, image));
  return image;
}

// A FitSpec of `channels` channels; three channels are RGB (colour model 3),
// one is luminance as stored (colour model 2), other counts are luminances
// (colour model 11).
FitSpec specOf(int pixelType, int interleave, int channels, int width, int height, int tw, int th) {
  FitSpec s;
  s.pixelType = pixelType;
  s.interleave = interleave;
  s.channels = channels;
  s.colourModel = channels == 3 ? 3 : channels == 1 ? 2 : 11;
  s.width = width;
  s.height = height;
  s.tileWidth = tw;
  s.tileHeight = th;
  return s;
}

// One sample in the host's memory form of pixelType: native byte order, u1 as a 0/1 byte.
std::vector<uint8_t> hostBytes(int pixelType, double v) {
  std::vector<uint8_t> out(fittest::bytesPerSample(pixelType));
  auto put = [&](auto x) { std::memcpy(out.data(), &x, sizeof x); };
  switch (pixelType) {
    case 0:
    case 1:
      put(static_cast<uint8_t>(v));
      break;
    case 2:
      put(static_cast<int8_t>(v));
      break;
    case 3:
      put(static_cast<uint16_t>(v));
      break;
    case 4:
      put(static_cast<int16_t>(v));
      break;
    case 5:
      put(static_cast<uint32_t>(v));
      break;
    case 6:
      put(static_cast<int32_t>(v));
      break;
    case 7:
      put(static_cast<float>(v));
      break;
    default:
      put(v);
      break;
  }
  return out;
}

// XXH64 of channel k's image area, line by line, as fithost read reports it.
std::string expectedChecksum(const FitImage& image, int k) {
  std::vector<uint8_t> bytes;
  for (int64_t y = 0; y < image.fitSpec.height; ++y)
    for (int64_t x = 0; x < image.fitSpec.width; ++x) {
      const std::vector<uint8_t> s = hostBytes(image.fitSpec.pixelType, image.at(k, x, y));
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
  return text;
}

// ---- convert to TIFF --------------------------------------------------------

struct TiffCase {
  const char* label;
  FitSpec fitSpec;
  std::vector<int> channels;  // the channels written, in order
  std::string layersOption;   // --layers value, empty for all
  bool readAhead = false;
};

// Reads the TIFF back with libtiff and checks its description and every pixel.
void expectTiffHolds(const std::string& path, const FitImage& image,
                     const std::vector<int>& channels) {
  const int type = image.fitSpec.pixelType;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t width = 0, height = 0;
  uint16_t spp = 0, bits = 0, format = 0, planar = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  EXPECT_EQ(width, static_cast<uint32_t>(image.fitSpec.width));
  EXPECT_EQ(height, static_cast<uint32_t>(image.fitSpec.height));
  EXPECT_EQ(spp, channels.size());
  EXPECT_EQ(bits, type == 0 ? 8 : fittest::bytesPerSample(type) * 8);
  const uint16_t wantFormat = type >= 7                               ? SAMPLEFORMAT_IEEEFP
                              : (type == 2 || type == 4 || type == 6) ? SAMPLEFORMAT_INT
                                                                      : SAMPLEFORMAT_UINT;
  EXPECT_EQ(format, wantFormat);
  ASSERT_EQ(planar, PLANARCONFIG_CONTIG);

  const int bps = fittest::bytesPerSample(type);
  const size_t lineBytes = TIFFScanlineSize(tif);
  const std::vector<uint8_t> pixels = fithost_test::tiffPixels(tif);
  ASSERT_EQ(pixels.size(), lineBytes * height);
  // The file's edge tiles hold samples past the image; the TIFF's must not.
  EXPECT_TRUE(fithost_test::tilePaddingIsZero(tif));
  int mismatches = 0;
  for (uint32_t y = 0; y < height && mismatches < 5; ++y) {
    const uint8_t* line = pixels.data() + y * lineBytes;
    for (uint32_t x = 0; x < width; ++x)
      for (size_t i = 0; i < channels.size(); ++i) {
        const std::vector<uint8_t> want = hostBytes(type, image.at(channels[i], x, y));
        if (std::memcmp(line + (x * channels.size() + i) * bps, want.data(), bps) != 0 &&
            ++mismatches <= 5)
          ADD_FAILURE() << "sample of channel " << channels[i] << " at (" << x << ", " << y
                        << ") differs";
      }
  }
  TIFFClose(tif);
}

void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.label; }

class ConvertTiff : public ::testing::TestWithParam<TiffCase> {};

TEST_P(ConvertTiff, EveryPixelMatchesTheSource) {
  const TiffCase& c = GetParam();
  fittest::TempDir dir;
  const FitImage image = writeImage(dir.file("in.fit"), c.fitSpec);
  std::vector<std::string> args = {"convert", dir.file("in.fit"), dir.file("out.tif"), "-q"};
  if (!c.layersOption.empty()) args.insert(args.end(), {"--layers", c.layersOption});
  if (c.readAhead) args.push_back("--read-ahead");
  const RunResult r = runFithost(args);
  ASSERT_EQ(r.status, 0) << describe(r);
  expectTiffHolds(dir.file("out.tif"), image, c.channels);
}

std::vector<TiffCase> tiffCases() {
  std::vector<TiffCase> cases;
  const char* names[] = {"u1", "u8", "s8", "u16", "s16", "u32", "s32", "f32", "f64"};
  const int interleaves[] = {1, 2, 4};
  for (int type = 0; type <= 8; ++type) {
    // Three RGB channels, tiles that overhang the image on both edges; the
    // interleave rotates through the types so each meets every reader.
    cases.push_back(
        {names[type], specOf(type, interleaves[type % 3], 3, 37, 23, 16, 8), {0, 1, 2}, ""});
    // One luminance channel, a single tile larger than the image.
    cases.push_back({names[type], specOf(type, 4, 1, 21, 13, 32, 32), {0}, ""});
  }
  cases.push_back({"u16 chosen layers", specOf(3, 1, 3, 30, 20, 16, 16), {2, 0}, "Blue,Red"});
  // Tiles of the TIFF's own size are written tile by tile, others through
  // lines: 256 with edge tiles on both sides, 100 (a TIFF tile of 112 spans
  // parts of four), for one, three and four layers, with and without read-ahead.
  cases.push_back({"u8 RGB 256 tiles", specOf(1, 1, 3, 300, 270, 256, 256), {0, 1, 2}, ""});
  cases.push_back({"u8 one 256 tiles", specOf(1, 4, 1, 300, 270, 256, 256), {0}, ""});
  cases.push_back(
      {"u16 four 256 tiles", specOf(3, 2, 4, 270, 300, 256, 256), {0, 1, 2, 3}, "", true});
  cases.push_back({"f64 RGB 256 tiles", specOf(8, 2, 3, 260, 257, 256, 256), {0, 1, 2}, ""});
  cases.push_back({"u8 four 100 tiles", specOf(1, 4, 4, 230, 210, 100, 100), {0, 1, 2, 3}, ""});
  cases.push_back({"u16 RGB 100 tiles", specOf(3, 4, 3, 230, 210, 100, 100), {0, 1, 2}, "", true});
  cases.push_back({"f64 one 100 tiles", specOf(8, 4, 1, 230, 210, 100, 100), {0}, ""});
  cases.push_back({"u8 two chosen 32x48", specOf(1, 1, 3, 70, 100, 32, 48), {1, 2}, "1,2"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PixelTypes, ConvertTiff, ::testing::ValuesIn(tiffCases()),
                         [](const ::testing::TestParamInfo<TiffCase>& info) {
                           std::string name = std::to_string(info.index) + "_" + info.param.label;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Reads a PNG with libpng's simplified reader in the given format.
std::vector<uint8_t> readPng(const std::string& path, uint32_t format, uint32_t* width,
                             uint32_t* height) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return {};
  png.format = format;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = png.width;
  *height = png.height;
  return pixels;
}

TEST(ConvertPng, ReadsBackAsTheSource) {
  struct Case {
    FitSpec fitSpec;
    uint32_t format{};
  };
  // u8 RGB and u16 grey; 16-bit PNG samples read back unchanged as linear.
  const Case cases[] = {{specOf(1, 1, 3, 45, 30, 16, 16), PNG_FORMAT_RGB},
                        {specOf(3, 4, 1, 33, 17, 16, 16), PNG_FORMAT_LINEAR_Y}};
  for (const Case& c : cases) {
    fittest::TempDir dir;
    const FitImage image = writeImage(dir.file("in.fit"), c.fitSpec);
    const RunResult r = runFithost({"convert", dir.file("in.fit"), dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << describe(r);
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> pixels = readPng(dir.file("out.png"), c.format, &width, &height);
    ASSERT_FALSE(pixels.empty());
    ASSERT_EQ(width, static_cast<uint32_t>(c.fitSpec.width));
    ASSERT_EQ(height, static_cast<uint32_t>(c.fitSpec.height));
    const int bps = fittest::bytesPerSample(c.fitSpec.pixelType);
    int mismatches = 0;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        for (int k = 0; k < c.fitSpec.channels; ++k) {
          const std::vector<uint8_t> want = hostBytes(c.fitSpec.pixelType, image.at(k, x, y));
          const size_t at = ((size_t{y} * width + x) * c.fitSpec.channels + k) * bps;
          if (std::memcmp(pixels.data() + at, want.data(), bps) != 0 && ++mismatches <= 5)
            ADD_FAILURE() << "channel " << k << " at (" << x << ", " << y << ")";
        }
  }
}

TEST(ConvertPng, RefusesWhatPngCannotHoldAndSuggestsTiff) {
  fittest::TempDir dir;
  writeImage(dir.file("s16.fit"), specOf(4, 1, 3, 20, 10, 16, 16));
  writeImage(dir.file("two.fit"), specOf(1, 1, 3, 20, 10, 16, 16));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"convert", dir.file("s16.fit"), dir.file("a.png")},
           {"convert", dir.file("two.fit"), dir.file("b.png"), "--layers", "Red,Green"}}) {
    const RunResult r = runFithost(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(".tif"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(args[2])) << "a refused conversion leaves no file";
  }
}

// ---- read checksums ---------------------------------------------------------

TEST(Read, ChecksumsAreTheSameForEveryStorageAndReadMode) {
  fittest::TempDir dir;
  struct Storage {
    const char* name;
    int interleave, tw, th, tileChannels;
  };
  const Storage storages[] = {
      {"bip", 1, 16, 16, 1}, {"bil", 2, 32, 8, 1}, {"bsq", 4, 8, 24, 1}, {"bsq3", 4, 64, 64, 3}};
  const std::vector<std::vector<std::string>> modes = {{},
                                                       {"--memmap"},
                                                       {"--read-ahead"},
                                                       {"--read-ahead", "--memmap"},
                                                       {"--threads", "3"},
                                                       {"--read-ahead", "--threads", "3"}};
  std::vector<std::string> expected;
  for (const Storage& s : storages) {
    FitSpec fitSpec = specOf(3, s.interleave, 3, 50, 41, s.tw, s.th);
    fitSpec.tileChannels = s.tileChannels;
    const std::string path = dir.file(std::string(s.name) + ".fit");
    const FitImage image = writeImage(path, fitSpec);
    if (expected.empty())
      for (int k = 0; k < 3; ++k) expected.push_back(expectedChecksum(image, k));
    for (const auto& mode : modes) {
      std::vector<std::string> args = {"read", path};
      args.insert(args.end(), mode.begin(), mode.end());
      const RunResult r = runFithost(args);
      ASSERT_EQ(r.status, 0) << s.name << describe(r);
      EXPECT_EQ(checksumsOf(r.out), expected)
          << s.name << " " << ::testing::PrintToString(mode) << "\n"
          << r.out;
      EXPECT_NE(r.out.find("bytes in"), std::string::npos) << r.out;
    }
  }
}

// ---- info --json ------------------------------------------------------------

TEST(Info, JsonHoldsTheDocumentedKeys) {
  fittest::TempDir dir;
  FitSpec fitSpec = specOf(3, 2, 3, 100, 50, 32, 16);
  fitSpec.coordinateSpace = 3;
  fitSpec.minimum = 5;
  fitSpec.maximum = 60000.5;
  writeImage(dir.file("in.fit"), fitSpec);
  const RunResult r = runFithost({"info", dir.file("in.fit"), "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["format"], "FIT");
  EXPECT_EQ(j["width"], 100);
  EXPECT_EQ(j["height"], 50);
  EXPECT_EQ(j["channels"], 3);
  EXPECT_EQ(j["pixel_type"], "u16");
  EXPECT_EQ(j["pixel_type_index"], 3);
  EXPECT_EQ(j["tile_width"], 32);
  EXPECT_EQ(j["tile_height"], 16);
  EXPECT_EQ(j["tiles_across"], 4);
  EXPECT_EQ(j["tiles_down"], 4);
  EXPECT_EQ(j["file_size"], std::filesystem::file_size(dir.file("in.fit")));
  ASSERT_EQ(j["layers"].size(), 3u);
  const char* names[] = {"Red", "Green", "Blue"};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(j["layers"][k]["name"], names[k]);
    EXPECT_EQ(j["layers"][k]["layer_type"], "athematic");
    EXPECT_EQ(j["layers"][k]["minimum"], 5.0);
    EXPECT_EQ(j["layers"][k]["maximum"], 60000.5);
  }
  EXPECT_EQ(j["transform"], nlohmann::json({-1.0, 0.0, 99.0, 0.0, 1.0, 49.0}));
  EXPECT_TRUE(j["projection"].is_string());
  EXPECT_TRUE(j["units"].is_string());
}

TEST(Info, EveryCoordinateSpaceGivesItsTransform) {
  fittest::TempDir dir;
  const std::map<int, std::vector<double>> want = {
      {1, {1, 0, 0, 0, -1, 0}},   {2, {-1, 0, 99, 0, -1, 0}}, {3, {-1, 0, 99, 0, 1, 49}},
      {4, {1, 0, 0, 0, 1, 49}},   {5, {0, 1, 99, 1, 0, 0}},   {6, {0, -1, 0, 1, 0, 0}},
      {7, {0, -1, 0, -1, 0, 49}}, {8, {0, 1, 99, -1, 0, 49}}};
  for (const auto& [space, coefficients] : want) {
    FitSpec fitSpec = specOf(1, 4, 1, 100, 50, 64, 64);
    fitSpec.coordinateSpace = space;
    writeImage(dir.file("in.fit"), fitSpec);
    const RunResult r = runFithost({"info", dir.file("in.fit"), "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(nlohmann::json::parse(r.out)["transform"], nlohmann::json(coefficients))
        << "coordinate space " << space;
  }
  // A space the plug-in does not know: the plug-in says so, info still describes the file.
  FitSpec fitSpec = specOf(1, 4, 1, 100, 50, 64, 64);
  fitSpec.coordinateSpace = 9;
  writeImage(dir.file("in.fit"), fitSpec);
  const RunResult r = runFithost({"info", dir.file("in.fit"), "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(nlohmann::json::parse(r.out)["transform"].is_null());
  EXPECT_NE(r.err.find("Unsupported coordinate space 9"), std::string::npos) << r.err;
}

// ---- errors -----------------------------------------------------------------

struct BadFile {
  const char* label;
  std::vector<uint8_t> bytes;  // empty: the file does not exist
  const char* fithostSays;     // in fithost's own line
  const char* pluginSays;      // in the plug-in's report chain, or null
};

std::vector<uint8_t> damaged(size_t at, std::vector<uint8_t> replacement) {
  std::vector<uint8_t> bytes =
      fittest::encodeFile(fittest::makeImage(specOf(1, 1, 3, 20, 20, 16, 16)));
  std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
  return bytes;
}

TEST(Errors, BadFilesExitOneWithTheReasonAndNeverCrash) {
  fittest::TempDir dir;
  const std::string text = "This is a plain text file, not an image at all.\n";
  const std::vector<BadFile> files = {
      {"not FIT", std::vector<uint8_t>(text.begin(), text.end()), "is not a FIT file", nullptr},
      {"missing", {}, "no such file", nullptr},
      {"bad version", damaged(2, {'0', '3'}), "cannot open", "Unknown version"},
      {"depth 2", damaged(12, {0, 0, 0, 2}), "cannot open", "zSize must be 1"},
      {"header only", std::vector<uint8_t>{'I', 'T', '0', '2', 0, 0}, "holds no image", nullptr},
  };
  for (const BadFile& f : files) {
    const std::string path = dir.file(std::string(f.label) + ".fit");
    if (!f.bytes.empty()) {
      ASSERT_TRUE(fittest::writeBytes(path, f.bytes));
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"convert", path, dir.file("out.tif")},
                                               {"read", path},
                                               {"read", path, "--read-ahead"}}) {
      const RunResult r = runFithost(args);
      SCOPED_TRACE(std::string(f.label) + ": " + args[0]);
      EXPECT_EQ(r.signal, 0) << describe(r);
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_NE(r.err.find("fithost: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(f.fithostSays), std::string::npos) << r.err;
      if (f.pluginSays) {
        EXPECT_NE(r.err.find(f.pluginSays), std::string::npos) << r.err;
      }
      EXPECT_TRUE(r.out.empty() || args[0] != "convert") << r.out;
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
    }
    const RunResult info = runFithost({"info", path});
    EXPECT_EQ(info.status, 1) << f.label << describe(info);
    EXPECT_EQ(info.signal, 0);
  }
}

// Headers no writer of ours would make: whatever the plug-in makes of them,
// fithost ends with 0 or 1 and a reason, never a crash or a runaway allocation.
TEST(Errors, HostileHeadersNeverCrash) {
  struct Hostile {
    const char* label;
    void (*change)(FitSpec&);
  };
  const Hostile cases[] = {
      {"width 0", [](FitSpec& s) { s.width = 0; }},
      {"negative width", [](FitSpec& s) { s.width = -5; }},
      {"tile width 0", [](FitSpec& s) { s.tileWidth = 0; }},
      {"tile height 0", [](FitSpec& s) { s.tileHeight = 0; }},
      {"bsq tile channels 0", [](FitSpec& s) { s.interleave = 4, s.tileChannels = 0; }},
      {"bsq tile channels 1000", [](FitSpec& s) { s.interleave = 4, s.tileChannels = 1000; }},
      {"pixel type word 512", [](FitSpec& s) { s.pixelType = 9; }},
      {"negative channels", [](FitSpec& s) { s.channels = -3; }},
      {"largest image",
       [](FitSpec& s) { s.width = s.height = INT32_MAX, s.tileWidth = s.tileHeight = 1; }},
      {"huge tiles", [](FitSpec& s) { s.tileWidth = s.tileHeight = 100000; }},
      {"negative data offset", [](FitSpec& s) { s.dataOffset = -1000; }},
      {"data offset near 2 GiB", [](FitSpec& s) { s.dataOffset = INT32_MAX; }},
      {"no colour model", [](FitSpec& s) { s.colourModel = 0; }},
      {"hsv with one channel", [](FitSpec& s) { s.colourModel = 6, s.channels = 1; }},
      {"cmyk without black", [](FitSpec& s) { s.colourModel = 8, s.channels = 2; }},
  };
  fittest::TempDir dir;
  const std::string path = dir.file("hostile.fit");
  for (const Hostile& h : cases) {
    FitSpec fitSpec = specOf(1, 1, 3, 20, 20, 16, 16);
    h.change(fitSpec);
    std::vector<uint8_t> bytes = fittest::headerBytes(fitSpec);
    bytes.resize(bytes.size() + 5000, 0x55);
    ASSERT_TRUE(fittest::writeBytes(path, bytes));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"info", path, "--json"},
                                               {"read", path},
                                               {"read", path, "--read-ahead", "--memmap"},
                                               {"convert", path, dir.file("out.tif"), "-q"}}) {
      const RunResult r = runFithost(args);
      SCOPED_TRACE(std::string(h.label) + ": " + args[0]);
      EXPECT_EQ(r.signal, 0) << describe(r);
      EXPECT_TRUE(r.status == 0 || r.status == 1) << describe(r);
      if (r.status == 1) {
        EXPECT_NE(r.err.find("fithost: "), std::string::npos) << r.err;
      }
    }
  }
}

TEST(Errors, IdentifyAnswersPerFileAndFailsWhenAnyIsNotFit) {
  fittest::TempDir dir;
  writeImage(dir.file("a.fit"), specOf(1, 4, 1, 8, 8, 8, 8));
  ASSERT_TRUE(fittest::writeBytes(dir.file("b.txt"), {'h', 'e', 'l', 'l', 'o'}));
  RunResult r = runFithost({"identify", dir.file("a.fit")});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, dir.file("a.fit") + ": FIT\n");
  r = runFithost({"identify", dir.file("a.fit"), dir.file("b.txt")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.out, dir.file("a.fit") + ": FIT\n" + dir.file("b.txt") + ": not FIT\n");
}

TEST(Errors, UnknownLayerAndBadPluginAreReported) {
  fittest::TempDir dir;
  writeImage(dir.file("a.fit"), specOf(1, 1, 3, 8, 8, 8, 8));
  RunResult r = runFithost({"convert", dir.file("a.fit"), dir.file("o.tif"), "--layers", "Cyan"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("no layer \"Cyan\""), std::string::npos) << r.err;
  r = runFithost({"--plugin", dir.file("nothing.so"), "info", dir.file("a.fit")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("cannot load plug-in"), std::string::npos) << r.err;
}

// ---- create -----------------------------------------------------------------

TEST(Create, MakesAZeroFilledFileOfTheFullSize) {
  fittest::TempDir dir;
  const std::string out = dir.file("new.fit");
  RunResult r = runFithost({"create", out, "--size", "1000x700", "--type", "u8", "--layers", "3"});
  ASSERT_EQ(r.status, 0) << describe(r);
  // 48 tiles of 128 x 128 bytes per layer, after the 80-byte header.
  EXPECT_EQ(std::filesystem::file_size(out), 80u + 3u * 48u * 16384u);
  const std::vector<uint8_t> bytes = fittest::readBytes(out);
  EXPECT_TRUE(std::all_of(bytes.begin() + 80, bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_NE(r.out.find("3 layers of u8"), std::string::npos) << r.out;

  // An existing file is kept unless asked to replace it.
  r = runFithost({"create", out, "--size", "10x10", "--type", "f32", "--tile", "4x4"});
  EXPECT_EQ(r.status, 1) << describe(r);
  r = runFithost(
      {"create", out, "--size", "10x10", "--type", "f32", "--tile", "4x4", "--overwrite"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(std::filesystem::file_size(out), 80u + 9u * 64u);

  r = runFithost({"create", dir.file("x.fit"), "--size", "10x10", "--type", "u7"});
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_NE(r.err.find("unknown pixel type"), std::string::npos) << r.err;
}

}  // namespace
