// Layer names and channels by colour model, opening and creating layers, and
// the small layer queries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "format/colour_models.h"
#include "io/fit_file.h"
#include "layer/fit_layer.h"
#include "support/fit_writer.h"
#include "support/print_capture.h"

namespace {

using Names = std::vector<std::string>;

class LayerTest : public testing::Test {
 protected:
  void SetUp() override { baseline_ = kmsc_TestLiveBlocks(); }
  void TearDown() override {
    kmsc_TestFailAllocation(0);
    EXPECT_EQ(kmsc_TestLiveBlocks(), baseline_);
  }
  FitFile* openModel(int32_t model, int32_t channels) {
    fittest::FitSpec s{.channels = channels, .colourModel = model, .minimum = -3, .maximum = 250};
    std::string path = dir_.file("m" + std::to_string(serial_++) + ".fit");
    EXPECT_TRUE(fittest::writeFit(path, fittest::makeImage(s)));
    return fitFileOpen(path.c_str(), "rb");
  }
  static Names namesOf(FitFile* f) {
    int32_t count = -1;
    char** list = nullptr;
    EXPECT_EQ(fitFileLayerNamesGet(f, &count, &list), 0);
    Names names;
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_NE(list[i], nullptr);
      names.emplace_back(list[i] ? list[i] : "(null)");
      kmsc_HeapFree(list[i]);
    }
    kmsc_HeapFree(list);
    return names;
  }
  fittest::TempDir dir_;
  int serial_ = 0;
  int64_t baseline_ = 0;
};

// Every listed name opens the channel it names.
TEST_F(LayerTest, NamesByColourModelOpenTheirOwnChannels) {
  struct Case {
    int32_t model;
    Names names;
  };
  const Case cases[] = {
      {fit::kModelLuminanceInverted, {"Luminance"}},
      {fit::kModelLuminance, {"Luminance"}},
      {fit::kModelLuminances, {"Luminance_1", "Luminance_2", "Luminance_3"}},
      {fit::kModelRgb, {"Red", "Green", "Blue", ""}},
      {fit::kModelHsv, {"Red", "Green", "Blue"}},
      {fit::kModelCmy, {"Red", "Green", "Blue"}},
      {fit::kModelCmyk, {"Red", "Green", "Blue", "Black", ""}},
      {fit::kModelBgr, {"Blue", "Green", "Red"}},
      {fit::kModelNone, {"Channel_1", "Channel_2"}},
      {12, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    FitFile* f = openModel(c.model, static_cast<int32_t>(c.names.size()));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(namesOf(f), c.names);
    for (size_t k = 0; k < c.names.size(); ++k) {
      if (c.names[k].empty()) continue;
      FitLayer* layer = nullptr;
      ASSERT_EQ(fitLayerOpen(f, c.names[k].c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &layer),
                0);
      EXPECT_EQ(layer->channel, static_cast<int32_t>(k)) << c.names[k];
      EXPECT_EQ(layer->file, f);
      EXPECT_STREQ(layer->name, c.names[k].c_str());
      fitLayerClose(layer);
    }
    fitFileClose(f);
  }
}

TEST_F(LayerTest, ChannelOfAName) {
  struct Case {
    int32_t model;
    const char* name;
    int32_t channel;
  };
  const Case cases[] = {
      {fit::kModelLuminanceInverted, "anything", 0},
      {fit::kModelLuminance, "", 0},
      {fit::kModelRgb, "GreenBlue", 1},
      {fit::kModelRgb, "BlueRed", 0},
      {fit::kModelRgb, "Purple", -1},
      {fit::kModelRgb, "Black", -1},
      {fit::kModelCmy, "Blue", 2},
      {fit::kModelCmyk, "Black", 3},
      {fit::kModelCmyk, "Blackish Red", 0},
      {fit::kModelBgr, "Red", 2},
      {fit::kModelBgr, "Blue", 0},
      {fit::kModelBgr, "Green", 1},
      {fit::kModelLuminances, "x_1", 0},
      {fit::kModelLuminances, "Lum_3", 2},
      {fit::kModelLuminances, "a_2_7", 1},
      {fit::kModelLuminances, "Luminance", 0},
      {fit::kModelLuminances, "Luminance_", -1},
      {fit::kModelLuminances, "L_0", -1},
      {fit::kModelNone, "", -1},
      {12, "Red", 0},
  };
  for (const Case& c : cases) {
    FitFile f{};
    f.colourModel = c.model;
    EXPECT_EQ(fit::channelIndexGet(&f, c.name), c.channel) << c.model << " " << c.name;
  }
}

TEST_F(LayerTest, OpenReportsTheFileGeometry) {
  FitFile* f = openModel(fit::kModelRgb, 3);
  ASSERT_NE(f, nullptr);
  int32_t type = -1, width = -1, height = -1, zero = -1, tw = -1, th = -1;
  FitLayer* layer = nullptr;
  ASSERT_EQ(fitLayerOpen(f, "Green", &type, &width, &height, &zero, &tw, &th, &layer), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(tw, 8);
  EXPECT_EQ(th, 8);
  FitLayer* again = nullptr;
  ASSERT_EQ(fitLayerOpen(f, "Green", &type, &width, &height, &zero, &tw, &th, &again), 0);
  EXPECT_NE(again, layer);
  EXPECT_EQ(again->channel, layer->channel);

  int32_t layerType = -1;
  EXPECT_EQ(fitLayerLayerTypeRead(layer, &layerType), 0);
  EXPECT_EQ(layerType, 0);
  double minimum = 0, maximum = 0;
  EXPECT_EQ(fitLayerScalarStatisticsRead(layer, &minimum, &maximum), 2);
  EXPECT_EQ(minimum, -3);
  EXPECT_EQ(maximum, 250);
  int64_t time = -1;
  EXPECT_EQ(fitLayerScalarStatisticsModTimeGet(layer, &time), 0);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(fitLayerDestroy(layer), -1);
  fitLayerClose(again);
  fitLayerClose(layer);
  fitFileClose(f);
}

// A name must select a channel the file has.
TEST_F(LayerTest, OpenRefusesANameWithoutAChannel) {
  struct Case {
    int32_t model, channels;
    const char* name;
  };
  const Case cases[] = {{fit::kModelRgb, 3, "Purple"},
                        {fit::kModelCmyk, 3, "Black"},
                        {fit::kModelLuminances, 2, "Luminance_3"},
                        {fit::kModelLuminances, 2, "Luminance_0"}};
  for (const Case& c : cases) {
    FitFile* f = openModel(c.model, c.channels);
    ASSERT_NE(f, nullptr);
    int64_t live = kmsc_TestLiveBlocks();
    FitLayer* layer = reinterpret_cast<FitLayer*>(1);
    fittest::PrintCapture printed;
    EXPECT_EQ(fitLayerOpen(f, c.name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &layer),
              -1);
    EXPECT_EQ(layer, nullptr);
    EXPECT_EQ(printed.text(), std::string("fitLayerOpen [2] Layer name \"") + c.name +
                                  "\" selects no channel of the file\n");
    EXPECT_EQ(kmsc_TestLiveBlocks(), live);
    fitFileClose(f);
  }
}

TEST_F(LayerTest, CreateChecksLaterLayersAgainstTheFirst) {
  FitFile* f = fitFileOpen(dir_.file("new.fit").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  const int32_t tw = 64, th = 32, other = 7;
  char* name = nullptr;
  FitLayer* first = nullptr;
  ASSERT_EQ(fitLayerCreate(f, &name, 3, 100, 50, 0, &tw, &th, &first), 0);
  EXPECT_STREQ(name, "Channel_1");
  EXPECT_STREQ(first->name, "Channel_1");
  EXPECT_NE(first->name, name);
  EXPECT_EQ(first->channel, 0);
  kmsc_HeapFree(name);
  EXPECT_EQ(f->channelCount, 1);
  EXPECT_EQ(f->hostPixelType, 5);
  EXPECT_EQ(f->bytesPerSample, 2);
  EXPECT_EQ(f->tilesAcross, 2);
  EXPECT_EQ(f->tilesDown, 2);
  EXPECT_EQ(f->windowRows, 1024);
  EXPECT_EQ(f->bytesPerTile, 64 * 2 * 32);
  EXPECT_EQ(f->totalTiles, 4);

  struct Refused {
    int32_t type, width, height;
  };
  for (const Refused& r : {Refused{3, 101, 50}, Refused{3, 100, 49}, Refused{4, 100, 50}}) {
    fittest::PrintCapture printed;
    char* untouched = reinterpret_cast<char*>(2);
    FitLayer* layer = nullptr;
    EXPECT_EQ(fitLayerCreate(f, &untouched, r.type, r.width, r.height, 0, &tw, &th, &layer), -1);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(2));
    EXPECT_EQ(layer, nullptr);
    EXPECT_EQ(printed.text(),
              "fitLayerCreate [2] Width, height, or pixel type does not match previous layer(s)\n");
    EXPECT_EQ(f->channelCount, 1);
    EXPECT_EQ(f->totalTiles, 4);
  }
  // Tile sizes of a later layer are not looked at.
  FitLayer* second = nullptr;
  ASSERT_EQ(fitLayerCreate(f, &name, 3, 100, 50, 0, &other, nullptr, &second), 0);
  kmsc_HeapFree(name);
  EXPECT_EQ(second->channel, 1);
  EXPECT_EQ(f->channelCount, 2);
  EXPECT_EQ(f->totalTiles, 8);
  EXPECT_EQ(f->tileWidth, 64);

  double minimum = 1, maximum = 1;
  EXPECT_EQ(fitLayerScalarStatisticsRead(second, &minimum, &maximum), 2);
  EXPECT_EQ(minimum, 0);
  EXPECT_EQ(maximum, 0);
  fitLayerClose(first);
  fitLayerClose(second);
  fitFileClose(f);
}

TEST_F(LayerTest, CreateOnAFileWithChannelsAddsAChannelOfTiles) {
  FitFile* f = openModel(fit::kModelLuminances, 2);
  ASSERT_NE(f, nullptr);
  char* name = nullptr;
  FitLayer* layer = nullptr;
  ASSERT_EQ(fitLayerCreate(f, &name, 1, 16, 16, 0, nullptr, nullptr, &layer), 0);
  EXPECT_STREQ(name, "Luminance_3");
  EXPECT_EQ(layer->channel, 2);
  EXPECT_EQ(f->totalTiles, 12);
  kmsc_HeapFree(name);
  fitLayerClose(layer);
  fitFileClose(f);
}

TEST_F(LayerTest, CreateRefusesUnusableGeometry) {
  struct Case {
    const char* field;
    int32_t type, width, height, tw, th;
  };
  const Case cases[] = {
      {"pixel type", 9, 10, 10, 8, 8},
      {"pixel type", -1, 10, 10, 8, 8},
      {"tile width", 1, 10, 10, 0, 8},
      {"tile height", 1, 10, 10, 8, -1},
      {"width", 1, -10, 10, 8, 8},
      {"height", 1, 10, -1, 8, 8},
      {"bytes per tile", 8, 10, 10, 65536, 65536},
      {"total tiles", 1, 2147483647, 2147483647, 1, 1},
  };
  for (const Case& c : cases) {
    FitFile* f = fitFileOpen(dir_.file("bad.fit").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    int64_t live = kmsc_TestLiveBlocks();
    fittest::PrintCapture printed;
    char* name = nullptr;
    FitLayer* layer = nullptr;
    EXPECT_EQ(fitLayerCreate(f, &name, c.type, c.width, c.height, 0, &c.tw, &c.th, &layer), -1);
    EXPECT_EQ(printed.text(),
              std::string("fitLayerCreate [2] Invalid ") + c.field + " for new layer\n");
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(layer, nullptr);
    EXPECT_EQ(f->channelCount, 0);
    EXPECT_EQ(f->tileWidth, 128);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live);
    EXPECT_EQ(fitFileClose(f), 0);
  }
}

// Each allocation of the layer exports fails in turn: -1 and a printed
// report whenever the failing allocation was reached, nothing made, the file
// as it was. Each sweep goes on until a round makes fewer allocations than its
// number, so that every allocation of the call has failed once.
TEST_F(LayerTest, AllocationFailuresAreClean) {
  FitFile* f = openModel(fit::kModelLuminances, 3);
  ASSERT_NE(f, nullptr);
  const int64_t live = kmsc_TestLiveBlocks();
  // Arms allocation nth, runs call and disarms; whether the call reached it.
  auto failing = [](int64_t nth, const std::function<void()>& call) {
    const int64_t before = kmsc_TestAllocationCount();
    kmsc_TestFailAllocation(nth);
    call();
    kmsc_TestFailAllocation(0);
    return kmsc_TestAllocationCount() - before >= nth;
  };
  bool reached = true;
  for (int64_t nth = 1; reached; ++nth) {
    fittest::PrintCapture printed;
    int32_t count = -1;
    char** list = nullptr;
    int got = 0;
    reached = failing(nth, [&] { got = fitFileLayerNamesGet(f, &count, &list); });
    if (reached) {
      EXPECT_EQ(got, -1) << nth;
      EXPECT_EQ(printed.text(), "fitFileLayerNamesGet [2] No memory\n") << nth;
    }
    if (got == -1) {
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(count, 0);
    } else {
      EXPECT_EQ(count, 3) << nth;
      for (int32_t i = 0; i < count; ++i) kmsc_HeapFree(list[i]);
      kmsc_HeapFree(list);
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), live) << nth;
    ASSERT_LT(nth, 20) << "the names never succeed";
  }
  reached = true;
  for (int64_t nth = 1; reached; ++nth) {
    fittest::PrintCapture printed;
    FitLayer* layer = nullptr;
    int got = 0;
    reached = failing(nth, [&] {
      got = fitLayerOpen(f, "Luminance_2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &layer);
    });
    if (reached) {
      EXPECT_EQ(got, -1) << nth;
      EXPECT_EQ(printed.text(), "fitLayerOpen [2] No memory\n") << nth;
    }
    EXPECT_EQ(got == 0, layer != nullptr);
    fitLayerClose(layer);
    EXPECT_EQ(kmsc_TestLiveBlocks(), live) << nth;
    ASSERT_LT(nth, 20) << "the open never succeeds";
  }
  reached = true;
  for (int64_t nth = 1; reached; ++nth) {
    fittest::PrintCapture printed;
    char* name = nullptr;
    FitLayer* layer = nullptr;
    int got = 0;
    reached = failing(
        nth, [&] { got = fitLayerCreate(f, &name, 1, 16, 16, 0, nullptr, nullptr, &layer); });
    if (reached) {
      EXPECT_EQ(got, -1) << nth;
    }
    if (got == 0) {
      EXPECT_EQ(f->channelCount, 4);
      f->channelCount = 3;  // undo, so each round adds the same layer
      kmsc_HeapFree(name);
      fitLayerClose(layer);
    } else {
      EXPECT_EQ(printed.text(), "fitLayerCreate [2] No memory\n");
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(layer, nullptr);
      EXPECT_EQ(f->channelCount, 3);
    }
    EXPECT_EQ(kmsc_TestLiveBlocks(), live) << nth;
    ASSERT_LT(nth, 20) << "the create never succeeds";
  }
  fitFileClose(f);
}

}  // namespace
