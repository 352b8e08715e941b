// CreateCopy through GDAL's C API: every type, interleave and band count
// against the fixture writer's bytes and read back through the driver; the
// creation options; what is refused, fast and leaving nothing; a cancelled
// copy; and what the header cannot hold kept in the PAM sidecar.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/temporaries.h"
#include "cpl_string.h"
#include "gdal_support.h"
#include "gdal_vrt.h"
#include "ogr_srs_api.h"
#include "support/command_line.h"

namespace {

using fitgdaltest::Dataset;
using fitgdaltest::openFit;
using fittest::FitImage;
using fittest::FitSpec;

GDALDriverH libfit() { return GDALGetDriverByName("LIBFIT"); }

// A MEM dataset holding the image's bands as GDAL sees them.
Dataset memoryCopy(const FitImage& image) {
  const FitSpec& s = image.fitSpec;
  const GDALDataType type = fitgdaltest::gdalTypeOf(s.pixelType);
  Dataset ds(
      GDALCreate(GDALGetDriverByName("MEM"), "", s.width, s.height, s.channels, type, nullptr));
  for (int k = 0; k < s.channels; ++k) {
    std::vector<uint8_t> band = fitgdaltest::expectedBand(image, k);
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(ds.get(), k + 1), GF_Write, 0, 0, s.width, s.height,
                           band.data(), s.width, s.height, type, 0, 0),
              CE_None);
  }
  return ds;
}

// Copies source to path with options; null when the driver refuses.
Dataset copyTo(const std::string& path, GDALDatasetH source,
               const std::vector<std::string>& options, GDALProgressFunc progress = nullptr,
               void* data = nullptr) {
  CPLStringList list;
  for (const std::string& option : options) list.AddString(option.c_str());
  return Dataset(
      GDALCreateCopy(libfit(), path.c_str(), source, FALSE, list.List(), progress, data));
}

// Names of the files in dir.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out.push_back(entry.path().filename().string());
  return out;
}

struct Case {
  int32_t pixelType;
  int32_t interleave;
  int32_t channels;
  int32_t group;  // BSQ's TILE_CHANNELS
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (int32_t type = fittest::kU1; type <= fittest::kF64; ++type)
    for (int32_t channels : {1, 3, 4}) {
      out.push_back({type, fittest::kBip, channels, 1});
      out.push_back({type, fittest::kBil, channels, 1});
      out.push_back({type, fittest::kBsq, channels, 1});
      if (channels > 1) out.push_back({type, fittest::kBsq, channels, 2});
    }
  return out;
}

const char* interleaveWord(int32_t code) {
  return code == fittest::kBip ? "BIP" : code == fittest::kBil ? "BIL" : "BSQ";
}

TEST(CreateCopy, EveryTypeInterleaveAndBandCountIsStoredExactly) {
  fittest::TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE("type " + std::to_string(c.pixelType) + " " + interleaveWord(c.interleave) +
                 " bands " + std::to_string(c.channels) + " group " + std::to_string(c.group));
    FitSpec fitSpec = fittest::withGrid({}, 21, 13, 8, 5);
    fitSpec.pixelType = c.pixelType;
    // One band is marked BIP, whose bytes are those of every interleave.
    fitSpec.interleave = c.channels == 1 ? fittest::kBip : c.interleave;
    fitSpec.channels = c.channels;
    fitSpec.tileChannels = fitSpec.interleave == fittest::kBsq ? c.group : 1;
    fitSpec.colourModel = c.channels == 1 ? 2 : c.channels == 3 ? 3 : 11;
    const FitImage image = fittest::makeWrittenImage(fitSpec);
    const double low = image.fitSpec.minimum, high = image.fitSpec.maximum;

    std::vector<std::string> options = {std::string("INTERLEAVE=") + interleaveWord(c.interleave),
                                        "BLOCKXSIZE=8", "BLOCKYSIZE=5"};
    if (c.interleave == fittest::kBsq)
      options.push_back("TILE_CHANNELS=" + std::to_string(c.group));
    if (c.pixelType == fittest::kU1) options.push_back("NBITS=1");
    if (c.pixelType == fittest::kS8) options.push_back("PIXELTYPE=SIGNEDBYTE");
    const std::string path = dir.file("copy.fit");
    const Dataset source = memoryCopy(image);
    Dataset copy = copyTo(path, source.get(), options);
    ASSERT_NE(copy, nullptr) << CPLGetLastErrorMsg();
    copy.reset();
    EXPECT_EQ(fittest::readBytes(path), fittest::encodeFile(image));
    EXPECT_FALSE(std::filesystem::exists(path + ".aux.xml")) << "nothing needed a sidecar";

    const Dataset back = openFit(path);
    ASSERT_NE(back, nullptr);
    const std::vector<std::string> names =
        c.channels == 1 ? std::vector<std::string>{"Luminance"}
        : c.channels == 3
            ? std::vector<std::string>{"Red", "Green", "Blue"}
            : std::vector<std::string>{"Luminance_1", "Luminance_2", "Luminance_3", "Luminance_4"};
    for (int k = 0; k < fitSpec.channels; ++k) {
      GDALRasterBandH band = GDALGetRasterBand(back.get(), k + 1);
      EXPECT_EQ(GDALGetDescription(band), names[k]);
      EXPECT_EQ(fitgdaltest::readBand(back.get(), k + 1), fitgdaltest::expectedBand(image, k));
      int has = 0;
      EXPECT_EQ(GDALGetRasterMinimum(band, &has), low);
      EXPECT_EQ(GDALGetRasterMaximum(band, &has), high);
    }
    // A tiled source is read a tile at a time, its bands as planes: the same bytes.
    const std::string again = dir.file("again.fit");
    Dataset second = copyTo(again, back.get(), options);
    ASSERT_NE(second, nullptr) << CPLGetLastErrorMsg();
    second.reset();
    EXPECT_EQ(fittest::readBytes(again), fittest::encodeFile(image));
  }
}

// A header word of the copy, as the driver reports it.
// The number of a header item of the FIT domain, without the words after it.
std::string headerItem(GDALDatasetH ds, const char* name) {
  const char* value = GDALGetMetadataItem(ds, name, "FIT");
  const std::string item = value ? value : "";
  return item.substr(0, item.find(' '));
}

TEST(CreateCopy, CreationOptionsChooseTheLayout) {
  fittest::TempDir dir;
  FitSpec fitSpec = fittest::withGrid({}, 40, 30, 8, 8);
  fitSpec.channels = 3;
  const FitImage image = fittest::makeImage(fitSpec);
  const Dataset source = memoryCopy(image);
  struct Choice {
    std::vector<std::string> options;
    const char* interleave;  // as the driver reports it
    int tileWidth, tileHeight;
    const char* model;
    const char* space;
  };
  // The default tile is 256 x 256 cut to the 40 x 30 image; GDAL's words for
  // the interleaves and TILED are taken without a warning, and the block
  // sizes of TILED=NO (a striped source's, as rasterio passes them) are not tiles.
  const Choice choices[] = {
      {{}, "PIXEL", 40, 30, "3", "1"},
      {{"INTERLEAVE=BIL", "BLOCKXSIZE=16", "BLOCKYSIZE=7"}, "LINE", 16, 7, "3", "1"},
      {{"INTERLEAVE=BSQ", "TILE_CHANNELS=3", "COLOR_MODEL=11", "COORDINATE_SPACE=4"},
       "BAND",
       40,
       30,
       "11",
       "4"},
      {{"COLOR_MODEL=9"}, "PIXEL", 40, 30, "9", "1"},
      {{"INTERLEAVE=pixel", "TILED=YES"}, "PIXEL", 40, 30, "3", "1"},
      {{"INTERLEAVE=LINE", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"},
       "LINE",
       16,
       16,
       "3",
       "1"},
      {{"INTERLEAVE=BAND"}, "BAND", 40, 30, "3", "1"},
      {{"TILED=NO", "BLOCKXSIZE=40", "BLOCKYSIZE=1"}, "PIXEL", 40, 30, "3", "1"},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options.front());
    const std::string path = dir.file("options.fit");
    CPLErrorReset();
    ASSERT_NE(copyTo(path, source.get(), c.options), nullptr) << CPLGetLastErrorMsg();
    EXPECT_EQ(CPLGetLastErrorType(), CE_None) << CPLGetLastErrorMsg();
    const Dataset back = openFit(path);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(GDALGetMetadataItem(back.get(), "INTERLEAVE", "IMAGE_STRUCTURE"), c.interleave);
    EXPECT_EQ(headerItem(back.get(), "COLOR_MODEL"), c.model);
    EXPECT_EQ(headerItem(back.get(), "COORDINATE_SPACE"), c.space);
    int w = 0, h = 0;
    GDALGetBlockSize(GDALGetRasterBand(back.get(), 1), &w, &h);
    EXPECT_EQ(w, c.tileWidth);
    EXPECT_EQ(h, c.tileHeight);
    // Source band k is stored as channel k; a colour model whose channels run
    // out of colour order (BGR) presents them in the order BAND_ORDER names.
    const CPLStringList order(
        CSLTokenizeString2(GDALGetMetadataItem(back.get(), "BAND_ORDER", "FIT"), ",", 0));
    ASSERT_EQ(order.size(), 3);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(fitgdaltest::readBand(back.get(), k + 1),
                fitgdaltest::readBand(source.get(), fittest::wholeNumberOf(order[k]) + 1));
  }
  // The driver lists what it takes, and GDAL checks against that list.
  const char* list = GDALGetMetadataItem(libfit(), GDAL_DMD_CREATIONOPTIONLIST, nullptr);
  ASSERT_NE(list, nullptr);
  for (const char* name : {"INTERLEAVE", "TILED", "BLOCKXSIZE", "BLOCKYSIZE", "TILE_CHANNELS",
                           "COLOR_MODEL", "COORDINATE_SPACE", "NBITS", "PIXELTYPE"})
    EXPECT_NE(std::strstr(list, (std::string("name='") + name + "'").c_str()), nullptr) << name;
  EXPECT_STREQ(GDALGetMetadataItem(libfit(), GDAL_DCAP_CREATECOPY, nullptr), "YES");
}

// The default tile is cut to the image, so that a copy of a small image is
// small too, whatever the interleave: 4,000 f64 bands of one pixel are 32 KB.
TEST(CreateCopy, DefaultTilesAreCutToTheImage) {
  fittest::TempDir dir;
  struct Small {
    int width, height, bands;
    GDALDataType type;
    std::vector<std::string> options;
    int tileWidth, tileHeight;
    int64_t size;
  };
  const Small cases[] = {
      {1, 1, 4000, GDT_Float64, {"INTERLEAVE=BSQ"}, 1, 1, 80 + 4000 * 8},
      {1, 1, 4000, GDT_Float64, {"INTERLEAVE=BIP"}, 1, 1, 80 + 4000 * 8},
      {1, 1, 4000, GDT_Float64, {"INTERLEAVE=BIL", "BLOCKXSIZE=2"}, 2, 1, 80 + 4000 * 16},
      {5, 3, 1, GDT_Byte, {"NBITS=1"}, 8, 3, 80 + 3},
      {300, 1, 2, GDT_UInt16, {}, 256, 1, 80 + 2 * 256 * 2 * 2},
  };
  for (const Small& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.bands << " "
                                    << (c.options.empty() ? "" : c.options.front()));
    Dataset source(
        GDALCreate(GDALGetDriverByName("MEM"), "", c.width, c.height, c.bands, c.type, nullptr));
    const std::string path = dir.file("small.fit");
    ASSERT_NE(copyTo(path, source.get(), c.options), nullptr) << CPLGetLastErrorMsg();
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(c.size));
    const Dataset back = openFit(path);
    ASSERT_NE(back, nullptr);
    int w = 0, h = 0;
    GDALGetBlockSize(GDALGetRasterBand(back.get(), 1), &w, &h);
    EXPECT_EQ(w, c.tileWidth);
    EXPECT_EQ(h, c.tileHeight);
  }
}

// The colour model follows the bands' colour interpretations or descriptions,
// among the models every reader decodes unless another is asked; what the
// model cannot say (alpha) is kept in the .aux.xml, and BGR and ABGR store
// the bands so that each keeps its colour.
TEST(CreateCopy, BandColoursChooseTheModel) {
  fittest::TempDir dir;
  using Colours = std::vector<GDALColorInterp>;
  constexpr GDALColorInterp kUndefined = GCI_Undefined, kGrey = GCI_GrayIndex, kRed = GCI_RedBand,
                            kGreen = GCI_GreenBand, kBlue = GCI_BlueBand, kAlpha = GCI_AlphaBand;
  struct Bands {
    Colours colours;
    std::vector<const char*> descriptions;
    const char* option;  // COLOR_MODEL asked, or null
    const char* model;
    std::vector<std::string> names;  // of the copy's bands, in colour order
    Colours shown;                   // the copy's bands' colours
    const char* bandOrder;           // the stored channel of each of the copy's bands
    std::vector<int> from;           // the source band of each of the copy's bands
  };
  const std::vector<std::string> luminances2 = {"Luminance_1", "Luminance_2"};
  const std::vector<std::string> rgb = {"Red", "Green", "Blue"};
  const std::vector<std::string> rgba = {"Red", "Green", "Blue", "Alpha"};
  const Bands cases[] = {
      {{kGrey, kAlpha}, {}, nullptr, "11", luminances2, {kGrey, kAlpha}, "0,1", {1, 2}},
      {{kBlue, kGreen, kRed}, {}, nullptr, "9", rgb, {kRed, kGreen, kBlue}, "2,1,0", {3, 2, 1}},
      {{kUndefined, kUndefined, kUndefined, kUndefined},
       {"Red", "Green", "Blue", "Alpha"},
       nullptr,
       "11",
       rgba,
       {kRed, kGreen, kBlue, kAlpha},
       "0,1,2,3",
       {1, 2, 3, 4}},
      {{kRed, kGreen, kBlue, kAlpha},
       {},
       nullptr,
       "11",
       {"Luminance_1", "Luminance_2", "Luminance_3", "Luminance_4"},
       {kRed, kGreen, kBlue, kAlpha},
       "0,1,2,3",
       {1, 2, 3, 4}},
      {{kGrey, kUndefined, kUndefined},
       {},
       nullptr,
       "11",
       {"Luminance_1", "Luminance_2", "Luminance_3"},
       {kGrey, kUndefined, kUndefined},
       "0,1,2",
       {1, 2, 3}},
      {{kUndefined, kUndefined},
       {},
       nullptr,
       "11",
       luminances2,
       {kGrey, kUndefined},
       "0,1",
       {1, 2}},
      {{kRed, kGreen, kBlue}, {}, "9", "9", rgb, {kRed, kGreen, kBlue}, "2,1,0", {1, 2, 3}},
      {{kRed, kGreen, kBlue, kAlpha},
       {},
       "10",
       "10",
       rgba,
       {kRed, kGreen, kBlue, kAlpha},
       "3,2,1,0",
       {1, 2, 3, 4}},
      {{kRed, kGreen, kBlue, kAlpha},
       {},
       "5",
       "5",
       rgba,
       {kRed, kGreen, kBlue, kAlpha},
       "0,1,2,3",
       {1, 2, 3, 4}},
      {{kGrey, kAlpha}, {}, "13", "13", {"Luminance", "Alpha"}, {kGrey, kAlpha}, "0,1", {1, 2}},
  };
  for (const Bands& b : cases) {
    SCOPED_TRACE(testing::Message()
                 << "model " << b.model << " from " << b.colours.size() << " bands");
    const int count = static_cast<int>(b.colours.size());
    Dataset source(GDALCreate(GDALGetDriverByName("MEM"), "", 5, 4, count, GDT_Byte, nullptr));
    for (int i = 0; i < count; ++i) {
      GDALRasterBandH band = GDALGetRasterBand(source.get(), i + 1);
      GDALSetRasterColorInterpretation(band, b.colours[i]);
      if (!b.descriptions.empty()) GDALSetDescription(band, b.descriptions[i]);
      GDALFillRaster(band, 10.0 * (i + 1), 0);
    }
    const std::string path = dir.file("colours.fit");
    std::vector<std::string> options;
    if (b.option) options.push_back(std::string("COLOR_MODEL=") + b.option);
    ASSERT_NE(copyTo(path, source.get(), options), nullptr) << CPLGetLastErrorMsg();
    const Dataset back = openFit(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(headerItem(back.get(), "COLOR_MODEL"), b.model);
    EXPECT_STREQ(GDALGetMetadataItem(back.get(), "BAND_ORDER", "FIT"), b.bandOrder);
    for (int i = 0; i < count; ++i) {
      GDALRasterBandH band = GDALGetRasterBand(back.get(), i + 1);
      EXPECT_EQ(GDALGetDescription(band), b.names[i]);
      EXPECT_EQ(GDALGetRasterColorInterpretation(band), b.shown[i]) << "band " << i + 1;
      EXPECT_EQ(fitgdaltest::readBand(back.get(), i + 1),
                fitgdaltest::readBand(source.get(), b.from[i]))
          << "band " << i + 1;
    }
  }
}

struct Refusal {
  const char* name;
  GDALDataType type;
  int width, height, bands;
  std::vector<std::string> options;
  const char* says;
};

TEST(CreateCopy, RefusesWhatFitCannotHoldQuicklyAndLeavesNothing) {
  const Refusal refusals[] = {
      {"complex samples", GDT_CInt16, 10, 10, 1, {}, "CInt16"},
      {"64-bit integers", GDT_Int64, 10, 10, 1, {}, "Int64"},
      {"1-bit of a wider type", GDT_UInt16, 10, 10, 1, {"NBITS=1"}, "NBITS"},
      // A tile of 2 GiB, refused before a byte is read or written.
      {"a tile of 2 GiB",
       GDT_Float64,
       16384,
       16384,
       1,
       {"BLOCKXSIZE=16384", "BLOCKYSIZE=16384"},
       "tiles below 2 GiB"},
      {"an unknown interleave", GDT_Byte, 10, 10, 3, {"INTERLEAVE=BXQ"}, "INTERLEAVE=BXQ"},
      {"a tile size that is no number", GDT_Byte, 10, 10, 3, {"BLOCKXSIZE=big"}, "BLOCKXSIZE"},
      {"no tile", GDT_Byte, 10, 10, 3, {"BLOCKYSIZE=0"}, "tile height"},
      {"RGBA of three bands", GDT_Byte, 10, 10, 3, {"COLOR_MODEL=5"}, "colour model 5"},
      {"a group too large",
       GDT_Byte,
       10,
       10,
       3,
       {"INTERLEAVE=BSQ", "TILE_CHANNELS=4"},
       "tile channel count"},
      {"coordinate space 0", GDT_Byte, 10, 10, 3, {"COORDINATE_SPACE=0"}, "coordinate space"},
      // -1 is the writer's own mark for "choose for me"; asked for, it is refused.
      {"colour model -1", GDT_Byte, 10, 10, 3, {"COLOR_MODEL=-1"}, "COLOR_MODEL=-1"},
      {"a group of -1",
       GDT_Byte,
       10,
       10,
       3,
       {"INTERLEAVE=BSQ", "TILE_CHANNELS=-1"},
       "TILE_CHANNELS=-1"},
  };
  fittest::TempDir dir;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // A VRT source holds no pixels, so a huge one costs nothing to make.
    VRTDatasetH source = VRTCreate(r.width, r.height);
    for (int i = 0; i < r.bands; ++i) GDALAddBand(source, r.type, nullptr);
    const std::string path = dir.file("refused.fit");
    CPLErrorReset();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const auto start = std::chrono::steady_clock::now();
    Dataset copy = copyTo(path, source, r.options);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    CPLPopErrorHandler();
    GDALClose(source);
    EXPECT_EQ(copy, nullptr);
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find(r.says), std::string::npos)
        << CPLGetLastErrorMsg();
    EXPECT_LT(seconds.count(), 5.0);
    EXPECT_TRUE(filesIn(dir.path()).empty());
  }
}

TEST(CreateCopy, ACancelledCopyLeavesNoFile) {
  fittest::TempDir dir;
  FitSpec fitSpec = fittest::withGrid({}, 64, 64, 16, 16);
  fitSpec.channels = 3;
  const Dataset source = memoryCopy(fittest::makeImage(fitSpec));
  struct Stop {
    double at;  // the first fraction the callback refuses
  };
  for (const Stop stop : {Stop{0}, Stop{0.5}, Stop{1}}) {
    SCOPED_TRACE(stop.at);
    struct Calls {
      double stopAt;
      std::vector<double> seen;
    } calls{stop.at, {}};
    const auto progress = [](double done, const char*, void* data) -> int {
      auto* c = static_cast<Calls*>(data);
      c->seen.push_back(done);
      return done < c->stopAt ? TRUE : FALSE;
    };
    CPLPushErrorHandler(CPLQuietErrorHandler);
    Dataset copy =
        copyTo(dir.file("cancelled.fit"), source.get(), {"BLOCKYSIZE=16"}, progress, &calls);
    CPLPopErrorHandler();
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(CPLGetLastErrorNo(), CPLE_UserInterrupt);
    EXPECT_TRUE(filesIn(dir.path()).empty());
    EXPECT_FALSE(calls.seen.empty());
  }
  // Uncancelled, progress runs from 0 to 1, one step a tile row.
  std::vector<double> seen;
  const auto record = [](double done, const char*, void* data) -> int {
    static_cast<std::vector<double>*>(data)->push_back(done);
    return TRUE;
  };
  ASSERT_NE(copyTo(dir.file("done.fit"), source.get(), {"BLOCKYSIZE=16"}, record, &seen), nullptr);
  EXPECT_EQ(seen, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
}

// A copy killed before its rename leaves its temporary behind; the next copy
// into that folder removes it, but never one whose process still runs, nor a
// file that only looks like one.
TEST(CreateCopy, ACopyRemovesTemporariesThatKilledCopiesLeft) {
  fittest::TempDir dir;
  const std::string target = dir.file("copy.fit");
  // A temporary made by a process that is gone, and one of a process that runs.
  std::string stale;
  const pid_t child = fork();
  if (child == 0) {
    std::string made;
    if (fit::host::lockedTemporaryFor(target, ".libfit-", &made) < 0) _exit(1);
    _exit(fittest::writeBytes(dir.file("stale.name"), {made.begin(), made.end()}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  {
    const std::vector<uint8_t> named = fittest::readBytes(dir.file("stale.name"));
    stale = std::filesystem::path(std::string(named.begin(), named.end())).filename();
    std::filesystem::remove(dir.file("stale.name"));
  }
  std::string held;
  const int lock = fit::host::lockedTemporaryFor(target, ".libfit-", &held);
  ASSERT_GE(lock, 0);
  held = std::filesystem::path(held).filename();
  const std::string others[] = {".copy.fit.libfit-Ab12Cd", ".copy.fit.fithost-Ij56Kl",
                                ".copy.fit.libfit-", "notes.txt"};
  for (const std::string& name : others)
    ASSERT_TRUE(fittest::writeBytes(dir.file(name), {1, 2, 3}));

  FitSpec fitSpec = fittest::withGrid({}, 20, 12, 8, 8);
  const Dataset source = memoryCopy(fittest::makeImage(fitSpec));
  {
    const fitgdaltest::Warnings warnings;
    ASSERT_NE(copyTo(target, source.get(), {}), nullptr);
    EXPECT_EQ(warnings.messages(),
              std::vector<std::string>{"LIBFIT: removed " + dir.file(stale) +
                                       ", left by a copy that did not finish"});
  }
  fit::host::removeOwned(dir.file(held), lock);

  std::vector<std::string> expected(std::begin(others), std::end(others));
  expected.push_back("copy.fit");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> left = filesIn(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

// A copy over a file that GDAL could not read, and so did not delete first,
// replaces that file's .aux.xml too: its CRS and metadata described the old
// pixels, and must not place the new ones.
TEST(CreateCopy, ACopyOverAnUnreadableFileDropsTheOldSidecar) {
  fittest::TempDir dir;
  const std::string path = dir.file("copy.fit");
  ASSERT_TRUE(fittest::writeBytes(path, {}));
  ASSERT_TRUE(fittest::writeBytes(path + ".aux.xml", [] {
    const std::string xml =
        "<PAMDataset><SRS>EPSG:32633</SRS><Metadata><MDI key=\"STALE\">yes</MDI>"
        "</Metadata></PAMDataset>\n";
    return std::vector<uint8_t>(xml.begin(), xml.end());
  }()));
  const Dataset source = memoryCopy(fittest::makeImage(fittest::withGrid({}, 20, 12, 8, 8)));
  ASSERT_NE(copyTo(path, source.get(), {}), nullptr);

  const Dataset back = openFit(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(GDALGetSpatialRef(back.get()), nullptr);
  EXPECT_EQ(GDALGetMetadataItem(back.get(), "STALE", nullptr), nullptr);
}

// Placement, CRS, metadata and nodata go to the .aux.xml, and the copy reads
// back placed as its source.
TEST(CreateCopy, WhatTheHeaderCannotHoldReadsBackFromTheSidecar) {
  fittest::TempDir dir;
  Dataset source(GDALCreate(GDALGetDriverByName("MEM"), "", 30, 20, 2, GDT_Int16, nullptr));
  const double transform[6] = {500000, 10, 0, 4100000, 0, -10};
  GDALSetGeoTransform(source.get(), const_cast<double*>(transform));
  OGRSpatialReferenceH crs = OSRNewSpatialReference(nullptr);
  ASSERT_EQ(OSRImportFromEPSG(crs, 32631), OGRERR_NONE);
  GDALSetSpatialRef(source.get(), crs);
  GDALSetMetadataItem(source.get(), "ACQUIRED", "2026-12-24", nullptr);
  GDALSetRasterNoDataValue(GDALGetRasterBand(source.get(), 2), -9999);
  GDALSetMetadataItem(GDALGetRasterBand(source.get(), 1), "WAVELENGTH", "650", nullptr);

  const std::string path = dir.file("placed.fit");
  ASSERT_NE(copyTo(path, source.get(), {}), nullptr) << CPLGetLastErrorMsg();
  EXPECT_TRUE(std::filesystem::exists(path + ".aux.xml"));
  const Dataset back = openFit(path);
  ASSERT_NE(back, nullptr);
  double got[6];
  ASSERT_EQ(GDALGetGeoTransform(back.get(), got), CE_None);
  EXPECT_EQ(std::vector<double>(got, got + 6), std::vector<double>(transform, transform + 6));
  EXPECT_TRUE(OSRIsSame(GDALGetSpatialRef(back.get()), crs));
  EXPECT_STREQ(GDALGetMetadataItem(back.get(), "ACQUIRED", nullptr), "2026-12-24");
  int has = 0;
  EXPECT_EQ(GDALGetRasterNoDataValue(GDALGetRasterBand(back.get(), 2), &has), -9999);
  EXPECT_TRUE(has);
  EXPECT_STREQ(GDALGetMetadataItem(GDALGetRasterBand(back.get(), 1), "WAVELENGTH", nullptr), "650");
  OSRDestroySpatialReference(crs);
}

}  // namespace
