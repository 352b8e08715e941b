// The loader: a plug-in with every export loads; one lacking an export is refused by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "loader/fit_loader.h"

namespace {

TEST(Loader, ResolvesEveryExportOfThePlugin) {
  fit::loader::FitPlugin plugin;
  std::string error;
  ASSERT_TRUE(fit::loader::loadPlugin(FIT_BINARY_DIR "/lib/libfit.so", &plugin, &error)) << error;
#define FIT_ENTRY(name) EXPECT_NE(plugin.name, nullptr) << #name;
#include "loader/fit_entries.inc"
#undef FIT_ENTRY
  EXPECT_EQ(plugin.InstanceSupportsUnicode(), 0);
  fit::loader::unloadPlugin(&plugin);
  EXPECT_EQ(plugin.handle, nullptr);
}

TEST(Loader, NamesTheMissingExport) {
  fit::loader::FitPlugin plugin;
  std::string error;
  EXPECT_FALSE(fit::loader::loadPlugin(FIT_BINARY_DIR "/lib/libkPrj.so", &plugin, &error));
  EXPECT_NE(error.find("fitInstanceTitleListGet"), std::string::npos) << error;
  EXPECT_EQ(plugin.handle, nullptr);
  EXPECT_EQ(plugin.InstanceTitleListGet, nullptr);
}

TEST(Loader, ReportsALibraryThatCannotBeOpened) {
  fit::loader::FitPlugin plugin;
  std::string error;
  EXPECT_FALSE(fit::loader::loadPlugin("/nonexistent/libfit.so", &plugin, &error));
  EXPECT_NE(error.find("/nonexistent/libfit.so"), std::string::npos) << error;
}

TEST(Loader, DefaultPathPointsAtTheBuiltPlugin) {
  // The test program lives in bin/, the plug-in in lib/ beside it.
  EXPECT_EQ(fit::loader::defaultPluginPath(),
            std::filesystem::path(FIT_BINARY_DIR "/lib/libfit.so").lexically_normal().string());
}

}  // namespace
