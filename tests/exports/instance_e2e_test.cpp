// The plug-in as a host framework meets it: loaded with dlopen, every entry
// resolved by name, the instance queries answered as the format defines them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "kthrlib/kthrlib_control.h"
#include "loader/fit_loader.h"
#include "support/fit_writer.h"

namespace {

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(fit::loader::loadPlugin(FIT_PLUGIN_PATH, &plugin, &error)) << error;
  }
  void TearDown() override { fit::loader::unloadPlugin(&plugin); }

  // Takes over a host list: copies its strings and frees every block.
  static std::vector<std::string> take(char** list, int32_t count) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i) {
      out.emplace_back(list[i] ? list[i] : "<null>");
      kmsc_HeapFree(list[i]);
    }
    kmsc_HeapFree(list);
    return out;
  }

  fit::loader::FitPlugin plugin;
};

TEST_F(Plugin, InstanceQueriesAnswerTheFormat) {
  const int64_t baseline = kmsc_TestLiveBlocks();
  int32_t count = -1;
  char** list = nullptr;

  ASSERT_EQ(plugin.InstanceTitleListGet(&count, &list), 0);
  EXPECT_EQ(take(list, count), std::vector<std::string>{"FIT"});

  struct Single {
    int (*get)(char***);
    std::string want;
  };
  const Single singles[] = {{plugin.InstanceExtListGet, ".fit"},
                            {plugin.InstanceShortNameListGet, "fit"},
                            {plugin.InstanceMagicListGet,
                             "0\tstring\tIT\tSGI FIT Image File\n>2\tshort\tx\t- version %ld"}};
  for (const auto& s : singles) {
    ASSERT_EQ(s.get(&list), 0);
    EXPECT_EQ(take(list, 1), std::vector<std::string>{s.want});
  }

  int32_t value = -1;
  ASSERT_EQ(plugin.InstanceTemplateListGet(&list, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(take(list, 1), std::vector<std::string>{"*.fit"});

  ASSERT_EQ(plugin.InstanceMagicListGet(&list), 0);
  EXPECT_EQ(std::string(list[0]).size(), 55u);
  take(list, 1);

  struct Counted {
    int (*get)(int32_t*, char***);
    std::vector<std::string> want;
  };
  const Counted counted[] = {
      {plugin.InstanceCompressionTypesGet, {"None"}},
      {plugin.InstancePixelTypesGet, {"u1", "u8", "s8", "u16", "s16", "u32", "s32", "f32", "f64"}},
      {plugin.InstanceLayerTypesGet, {"athematic", "thematic"}}};
  for (const auto& c : counted) {
    ASSERT_EQ(c.get(&count, &list), 0);
    EXPECT_EQ(take(list, count), c.want);
  }

  uint8_t* flags = nullptr;
  ASSERT_EQ(plugin.InstanceIsDirFlagsGet(&flags), 0);
  EXPECT_EQ(flags[0], 0);
  kmsc_HeapFree(flags);
  ASSERT_EQ(plugin.InstanceFilterFlagsGet(&flags), 0);
  EXPECT_EQ(flags[0], 1);
  kmsc_HeapFree(flags);

  EXPECT_EQ(plugin.InstanceSupportsUnicode(), 0);
  EXPECT_EQ(kmsc_TestLiveBlocks(), baseline) << "the host owns and has freed everything";
}

TEST_F(Plugin, FlagQueriesFailCleanlyWhenTheHeapIsOut) {
  uint8_t* flags = reinterpret_cast<uint8_t*>(1);
  kmsc_TestFailAllocation(1);
  EXPECT_EQ(plugin.InstanceIsDirFlagsGet(&flags), -1);
  EXPECT_EQ(flags, nullptr);
  kmsc_TestFailAllocation(1);
  EXPECT_EQ(plugin.InstanceFilterFlagsGet(&flags), -1);
  EXPECT_EQ(flags, nullptr);
  kmsc_TestFailAllocation(0);
}

// Reads one tile of a fresh file and tells whether that started a worker thread.
bool readStartsWorker(fit::loader::FitPlugin& plugin, const std::string& path) {
  const int64_t before = kthr_TestThreadsCreated();
  FitFile* file = plugin.FileOpen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  if (!file) return false;
  int32_t type, width, height, zero, tileWidth, tileHeight;
  FitLayer* layer = nullptr;
  EXPECT_EQ(plugin.LayerOpen(file, "Luminance", &type, &width, &height, &zero, &tileWidth,
                             &tileHeight, &layer),
            0);
  std::vector<uint8_t> tile(size_t{1} * tileWidth * tileHeight);
  void* block = tile.data();
  EXPECT_EQ(plugin.LayerRasterRead(layer, 0, 0, &block), 0);
  plugin.LayerClose(layer);
  plugin.FileClose(file);
  return kthr_TestThreadsCreated() > before;
}

TEST_F(Plugin, ReadAheadSwitchFollowsTheEnvironmentAndStaysSet) {
  fittest::TempDir dir;
  const std::string path = dir.file("one.fit");
  ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(fittest::FitSpec{})));

  auto registerFormat = [&] {
    int32_t count;
    char** list;
    ASSERT_EQ(plugin.InstanceTitleListGet(&count, &list), 0);
    for (int32_t i = 0; i < count; ++i) kmsc_HeapFree(list[i]);
    kmsc_HeapFree(list);
  };

  unsetenv("VORKA_FIT_USE_THREADS");
  registerFormat();
  EXPECT_FALSE(readStartsWorker(plugin, path)) << "no variable, no worker";

  setenv("VORKA_FIT_USE_THREADS", "0", 1);  // presence counts, not the value
  registerFormat();
  EXPECT_TRUE(readStartsWorker(plugin, path));

  unsetenv("VORKA_FIT_USE_THREADS");
  registerFormat();
  EXPECT_TRUE(readStartsWorker(plugin, path)) << "the switch is never cleared";
}

}  // namespace
