// A host's own file operations: the plug-in identifies, reads and fills
// files that exist only in the host's table, maps nothing it cannot map, and
// a file keeps the operations it was opened with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fitFormat.h"
#include "kCommon/kCommon_control.h"
#include "kCommon/kfio_host.h"
#include "support/fit_writer.h"

namespace {

using fittest::FitSpec;

// Files held in memory by name; a handle is the name's entry.
struct MemoryFiles {
  std::map<std::string, std::vector<uint8_t>> files;
  int opens = 0;

  static MemoryFiles& of(void* context) { return *static_cast<MemoryFiles*>(context); }
  static std::vector<uint8_t>& bytesOf(void* handle) {
    return *static_cast<std::vector<uint8_t>*>(handle);
  }
  static void* open(void* context, const char* path, const char* mode) {
    MemoryFiles& m = of(context);
    ++m.opens;
    if (std::strcmp(mode, "w+b") == 0) m.files[path].clear();
    const auto found = m.files.find(path);
    if (found == m.files.end()) {
      errno = ENOENT;
      return nullptr;
    }
    return &found->second;
  }
  static int close(void*, void*) { return 0; }
  static int status(void* context, const char* path, KFileStatus* status) {
    const MemoryFiles& m = of(context);
    const auto found = m.files.find(path);
    *status = KFileStatus{found != m.files.end() ? 1 : 0, 0,
                          found != m.files.end() ? static_cast<int64_t>(found->second.size()) : 0};
    return 0;
  }
  static int64_t size(void*, void* handle) { return static_cast<int64_t>(bytesOf(handle).size()); }
  static int64_t readAt(void*, void* handle, void* buffer, int64_t count, int64_t offset) {
    const std::vector<uint8_t>& bytes = bytesOf(handle);
    const int64_t end = std::min<int64_t>(offset + count, static_cast<int64_t>(bytes.size()));
    if (end <= offset) return 0;
    std::memcpy(buffer, bytes.data() + offset, static_cast<size_t>(end - offset));
    return end - offset;
  }
  static int64_t writeAt(void*, void* handle, const void* buffer, int64_t count, int64_t offset) {
    std::vector<uint8_t>& bytes = bytesOf(handle);
    if (static_cast<int64_t>(bytes.size()) < offset + count)
      bytes.resize(static_cast<size_t>(offset + count));
    std::memcpy(bytes.data() + offset, buffer, static_cast<size_t>(count));
    return count;
  }
  static int descriptor(void*, void*) { return -1; }

  KFileOps table() {
    return KFileOps{this, open, close, status, size, readAt, writeAt, descriptor};
  }
};

class HostFileOps : public testing::Test {
 protected:
  void SetUp() override {
    kfio_TestReset();
    ops_ = memory_.table();
    kfio_SetFileOps(&ops_);
  }
  void TearDown() override {
    kfio_SetFileOps(nullptr);
    kpmg_TestClearPreferences();
    kfio_TestReset();
  }
  MemoryFiles memory_;
  KFileOps ops_{};
};

// The first layer's tile (r, c) of the file at path, read through the plug-in.
std::vector<uint8_t> readTile(const char* path, const FitSpec& fitSpec, int r, int c) {
  FitFile* file = fitFileOpen(path, "rb");
  EXPECT_NE(file, nullptr);
  if (!file) return {};
  int32_t count = 0;
  char** names = nullptr;
  EXPECT_EQ(fitFileLayerNamesGet(file, &count, &names), 0);
  int32_t type = 0, width = 0, height = 0, zero = 0, tileWidth = 0, tileHeight = 0;
  FitLayer* layer = nullptr;
  EXPECT_EQ(
      fitLayerOpen(file, names[0], &type, &width, &height, &zero, &tileWidth, &tileHeight, &layer),
      0);
  for (int32_t i = 0; i < count; ++i) kmsc_HeapFree(names[i]);
  kmsc_HeapFree(names);
  std::vector<uint8_t> block(size_t{1} * fitSpec.tileWidth * fitSpec.tileHeight *
                             fittest::bytesPerSample(fitSpec.pixelType));
  void* destination = block.data();
  EXPECT_EQ(fitLayerRasterRead(layer, r, c, &destination), 0);
  fitLayerClose(layer);
  fitFileClose(file);
  return block;
}

TEST_F(HostFileOps, ThePluginReadsAFileThatOnlyTheHostsTableHolds) {
  FitSpec fitSpec = fittest::withGrid(FitSpec{}, 40, 24, 16, 8);
  fitSpec.pixelType = 3;  // u16, byte-swapped on the way in
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  memory_.files["memory:a.fit"] = fittest::encodeFile(image);
  EXPECT_EQ(fitFileTitleIdentify("memory:a.fit"), 0);
  EXPECT_EQ(fitFileTitleIdentify("memory:missing.fit"), -1);
  // Mapped views are asked for and refused, since the table has no
  // descriptor; the reads then go through the table, exactly.
  for (const int mapped : {0, 1}) {
    kpmg_SetBooleanPreference("fit", "use_memmap", mapped);
    const int64_t maps = kfio_TestMmapCount();
    EXPECT_EQ(readTile("memory:a.fit", fitSpec, 2, 2), fittest::expectedBlock(image, 0, 2, 2))
        << "use_memmap " << mapped;
    EXPECT_EQ(kfio_TestMmapCount() > maps, mapped == 1);
  }
}

TEST_F(HostFileOps, ACreatedFileIsFilledInTheHostsTable) {
  FitFile* file = fitFileOpen("memory:new.fit", "w+b");
  ASSERT_NE(file, nullptr);
  char* name = nullptr;
  const int32_t tile = 128;
  FitLayer* layer = nullptr;
  ASSERT_EQ(fitLayerCreate(file, &name, 1, 1000, 700, 0, &tile, &tile, &layer), 0);
  fitLayerClose(layer);
  kmsc_HeapFree(name);
  EXPECT_EQ(fitFileClose(file), 0);
  const std::vector<uint8_t>& bytes = memory_.files["memory:new.fit"];
  EXPECT_EQ(bytes.size(), 786512u);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(HostFileOps, AFileKeepsTheOperationsItWasOpenedWith) {
  fittest::TempDir dir;
  const FitSpec fitSpec = fittest::withGrid(FitSpec{}, 16, 16, 8, 8);
  const fittest::FitImage image = fittest::makeImage(fitSpec);
  const std::string onDisk = dir.file("disk.fit");
  ASSERT_TRUE(fittest::writeFit(onDisk, image));
  // The memory table knows no file on disk.
  EXPECT_EQ(fitFileTitleIdentify(onDisk.c_str()), -1);
  EXPECT_EQ(kfio_FileExists(onDisk.c_str(), nullptr), 0);

  kfio_SetFileOps(nullptr);
  KErrReport* report = nullptr;
  KFile* disk = kfio_Open(onDisk.c_str(), "rb", &report);
  ASSERT_NE(disk, nullptr);
  kfio_SetFileOps(&ops_);
  uint8_t magic[2] = {};
  EXPECT_EQ(kfio_ReadDirect(disk, 0, magic, 2, &report), 2);
  EXPECT_EQ(magic[0], 'I');
  EXPECT_EQ(magic[1], 'T');
  kfio_Close(disk, &report);
  EXPECT_EQ(report, nullptr);
  EXPECT_EQ(memory_.opens, 1) << "only the identify of the file on disk asked the memory table";
}

}  // namespace
