// Copies over an existing FIT file with sidecars. GDAL deletes the file before
// the driver copies; whatever calls follow, a copy that fails must leave the
// file and its sidecars byte for byte as they were, and one that succeeds
// leaves the new file and nothing hidden. Files of the user's that only look
// like the driver's temporaries survive every clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "gdal_support.h"
#include "gdal_utils.h"

namespace {

using fitgdaltest::Dataset;

GDALDriverH libfit() { return GDALGetDriverByName("LIBFIT"); }

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Every file of dir with its bytes.
std::map<std::string, std::vector<uint8_t>> contentsOf(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out[entry.path().filename().string()] = fittest::readBytes(entry.path().string());
  return out;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : contentsOf(dir)) out.push_back(name);
  return out;
}

// The user's own files that look like the driver's: never ours to remove.
const std::vector<std::string> kLookAlikes = {".notes.libfit-backup", ".keep.fit.libfit-AbC123",
                                              ".keep.fit.libfit-AbC123.owner"};

// dir/keep.fit, a 20 × 12 FIT file, with its .aux.xml, its world file and the
// look-alikes beside it.
std::string existingFile(const fittest::TempDir& dir) {
  std::string path = fitgdaltest::writeImage(
      dir, "keep.fit", fittest::makeImage(fittest::withGrid({}, 20, 12, 8, 8)));
  EXPECT_TRUE(fittest::writeBytes(
      path + ".aux.xml",
      bytesOf("<PAMDataset><Metadata><MDI key=\"KEPT\">yes</MDI></Metadata></PAMDataset>\n")));
  EXPECT_TRUE(fittest::writeBytes(dir.file("keep.ftw"), bytesOf("1\n0\n0\n-1\n100\n200\n")));
  for (const std::string& name : kLookAlikes)
    EXPECT_TRUE(fittest::writeBytes(dir.file(name), bytesOf("the user's own " + name + "\n")));
  return path;
}

// A MEM source of type with three bands of width × height.
Dataset memSource(GDALDataType type, int width, int height) {
  Dataset ds(GDALCreate(GDALGetDriverByName("MEM"), "", width, height, 3, type, nullptr));
  for (int b = 1; b <= 3; ++b) GDALFillRaster(GDALGetRasterBand(ds.get(), b), 7 * b, 0);
  return ds;
}

// Lowers the limit on the size of a file this process writes while it lives,
// so that a write past it fails with EFBIG rather than a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// The sources of the copies, 512 × 512 × 3 Byte, in a folder of their own:
// MEM, a FIT file, a GTiff and a VRT over the FIT file, whose opening of its
// source asks the driver about another path in the middle of a copy.
struct Sources {
  fittest::TempDir dir;
  Dataset mem = memSource(GDT_Byte, 512, 512);
  Dataset complex = memSource(GDT_CInt16, 64, 64);
  Dataset fit, gtiff, vrt;
  Sources() {
    const auto write = [&](GDALDriverH driver, const char* name, const Dataset& from) {
      EXPECT_TRUE(Dataset(GDALCreateCopy(driver, dir.file(name).c_str(), from.get(), FALSE, nullptr,
                                         nullptr, nullptr)));
    };
    write(libfit(), "in.fit", mem);
    write(GDALGetDriverByName("GTiff"), "in.tif", mem);
    fit = fitgdaltest::openFit(dir.file("in.fit"));
    write(GDALGetDriverByName("VRT"), "in.vrt", fit);
    gtiff.reset(GDALOpen(dir.file("in.tif").c_str(), GA_ReadOnly));
    vrt.reset(GDALOpen(dir.file("in.vrt").c_str(), GA_ReadOnly));
  }
};

// Refuses the rest of the copy half way through.
int cancelHalfway(double done, const char*, void*) { return done < 0.5; }

bool copy(const std::string& path, const Dataset& from, std::vector<const char*> options = {},
          GDALProgressFunc progress = nullptr) {
  options.push_back(nullptr);
  return Dataset(GDALCreateCopy(libfit(), path.c_str(), from.get(), FALSE,
                                const_cast<char**>(options.data()), progress, nullptr)) != nullptr;
}

// gdal_translate's and gdal.Translate's own function, with its arguments.
bool translate(const std::string& path, const Dataset& from, std::vector<const char*> args,
               GDALProgressFunc progress = nullptr) {
  args.insert(args.begin(), {"-of", "LIBFIT"});
  args.push_back(nullptr);
  GDALTranslateOptions* options = GDALTranslateOptionsNew(const_cast<char**>(args.data()), nullptr);
  if (progress) GDALTranslateOptionsSetProgress(options, progress, nullptr);
  int usageError = FALSE;
  const Dataset out(GDALTranslate(path.c_str(), from.get(), options, &usageError));
  GDALTranslateOptionsFree(options);
  return out != nullptr;
}

TEST(Overwrite, EveryCallSequenceKeepsTheFileOrReplacesItWithNothingHidden) {
  const Sources sources;
  struct Sequence {
    const char* name;
    // Runs the calls against the dataset at path in folder dir.
    std::function<void(const std::string& path, const fittest::TempDir& dir)> calls;
    bool replaces;                           // else the file and its sidecars stay byte-identical
    std::vector<std::string> alsoMade = {};  // files the calls made besides
  };
  const std::vector<const char*> rows = {"BLOCKYSIZE=64"};
  const Sequence sequences[] = {
      {"a refused type from MEM",
       [&](const std::string& p, auto&) { EXPECT_FALSE(copy(p, sources.complex)); }, false},
      {"a refused option from a VRT",
       [&](const std::string& p, auto&) { EXPECT_FALSE(copy(p, sources.vrt, {"BLOCKXSIZE=-5"})); },
       false},
      {"a cancelled copy from FIT",
       [&](const std::string& p, auto&) {
         EXPECT_FALSE(copy(p, sources.fit, rows, cancelHalfway));
       },
       false},
      {"a cancelled copy from GTiff",
       [&](const std::string& p, auto&) {
         EXPECT_FALSE(copy(p, sources.gtiff, rows, cancelHalfway));
       },
       false},
      {"a cancelled copy from a VRT",
       [&](const std::string& p, auto&) {
         EXPECT_FALSE(copy(p, sources.vrt, rows, cancelHalfway));
       },
       false},
      {"a copy past the file-size limit (EFBIG)",
       [&](const std::string& p, auto&) {
         const FileSizeLimit limit(rlim_t{64} * 1024);
         EXPECT_FALSE(copy(p, sources.mem, rows));
       },
       false},
      {"a refused GDALTranslate of a VRT",
       [&](const std::string& p, auto&) {
         EXPECT_FALSE(translate(p, sources.vrt, {"-co", "BLOCKXSIZE=-5"}));
       },
       false},
      {"a cancelled GDALTranslate of a VRT",
       [&](const std::string& p, auto&) {
         EXPECT_FALSE(translate(p, sources.vrt, {"-co", "BLOCKYSIZE=64"}, cancelHalfway));
       },
       false},
      {"a delete, a copy of another path, a failed copy to this path",
       [&](const std::string& p, const fittest::TempDir& d) {
         ASSERT_EQ(GDALDeleteDataset(libfit(), p.c_str()), CE_None);
         EXPECT_TRUE(copy(d.file("other.fit"), sources.mem));
         EXPECT_FALSE(copy(p, sources.complex));
       },
       false,
       {"other.fit"}},
      {"a delete of the path spelled another way, a failed copy",
       [&](const std::string& p, const fittest::TempDir& d) {
         ASSERT_EQ(GDALDeleteDataset(libfit(), (d.path() + "/./keep.fit").c_str()), CE_None);
         EXPECT_FALSE(copy(p, sources.complex));
       },
       false},
      {"a copy from MEM", [&](const std::string& p, auto&) { EXPECT_TRUE(copy(p, sources.mem)); },
       true},
      {"a copy from FIT", [&](const std::string& p, auto&) { EXPECT_TRUE(copy(p, sources.fit)); },
       true},
      {"a copy from GTiff",
       [&](const std::string& p, auto&) { EXPECT_TRUE(copy(p, sources.gtiff)); }, true},
      {"a copy from a VRT", [&](const std::string& p, auto&) { EXPECT_TRUE(copy(p, sources.vrt)); },
       true},
      {"a GDALTranslate of a VRT",
       [&](const std::string& p, auto&) { EXPECT_TRUE(translate(p, sources.vrt, {})); }, true},
      {"a delete, a copy of another path, a copy to this path",
       [&](const std::string& p, const fittest::TempDir& d) {
         ASSERT_EQ(GDALDeleteDataset(libfit(), p.c_str()), CE_None);
         EXPECT_TRUE(copy(d.file("other.fit"), sources.mem));
         EXPECT_TRUE(copy(p, sources.vrt));
       },
       true,
       {"other.fit"}},
      {"a delete of the path spelled another way, a copy",
       [&](const std::string& p, const fittest::TempDir& d) {
         ASSERT_EQ(GDALDeleteDataset(libfit(), (d.path() + "//keep.fit").c_str()), CE_None);
         EXPECT_TRUE(copy(p, sources.mem));
       },
       true},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    fittest::TempDir dir;
    const std::string path = existingFile(dir);
    auto before = contentsOf(dir.path());
    CPLPushErrorHandler(CPLQuietErrorHandler);
    s.calls(path, dir);
    CPLPopErrorHandler();
    auto after = contentsOf(dir.path());
    for (const std::string& name : s.alsoMade) EXPECT_EQ(after.erase(name), 1u) << name;
    if (!s.replaces) {
      EXPECT_EQ(namesIn(dir.path()).size(), before.size() + s.alsoMade.size());
      EXPECT_TRUE(after == before) << "the file or a sidecar changed";
      continue;
    }
    for (const std::string& name : kLookAlikes) {
      EXPECT_EQ(after[name], before[name]) << name;
      after.erase(name);
    }
    // The new file, the sidecar its copy may write, and nothing hidden.
    EXPECT_EQ(after.erase("keep.fit"), 1u);
    if (after.count("keep.fit.aux.xml")) {
      EXPECT_NE(after["keep.fit.aux.xml"], before["keep.fit.aux.xml"]);
    }
    after.erase("keep.fit.aux.xml");
    for (const auto& [name, bytes] : after) ADD_FAILURE() << "left: " << name;
    const Dataset back = fitgdaltest::openFit(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(GDALGetRasterXSize(back.get()), 512);
  }
}

// Every entry under dir, with a regular file's bytes and the kind of any other.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(entry.path(), dir).string();
    if (entry.is_symlink() || !entry.is_regular_file()) {
      out[name] = entry.is_directory() ? "a directory" : "another kind";
      continue;
    }
    const std::vector<uint8_t> bytes = fittest::readBytes(entry.path().string());
    out[name] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

// GDALDeleteDataset of what is no FIT file fails and moves nothing, as GDAL's
// own drivers do: not a folder (whose contents would go with it), a FIFO, a
// file of another format or a missing name. A file with a FIT header the
// driver cannot read is still deleted, since GDAL deletes it before a copy;
// a folder under a sidecar's name is no sidecar, and stays.
TEST(Overwrite, ADeleteTakesOnlyFitFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool refused;
    std::set<std::string> stays = {};  // when not refused: what keeps its name, all else goes
  };
  const auto text = [](const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(fittest::writeBytes(path, bytesOf(bytes)));
  };
  const auto folder = [&](const std::string& path) {
    ASSERT_TRUE(std::filesystem::create_directory(path));
    text(path + "/inside.txt", "the user's own");
  };
  const auto fit = [](const std::string& path) {
    ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(fittest::withGrid({}, 4, 4, 4, 4))));
  };
  const Case cases[] = {
      {"a folder", folder, true},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, true},
      {"a file of another format", [&](const std::string& p) { text(p, "notes\n"); }, true},
      {"a missing name", [](const std::string&) {}, true},
      {"a FIT header with more channels than a FIT file may have",
       [&](const std::string& p) {
         std::vector<uint8_t> bytes =
             fittest::encodeFile(fittest::makeImage(fittest::withGrid({}, 4, 4, 4, 4)));
         bytes[16] = 0x10;  // the channel count's high byte: 2^28 channels
         ASSERT_TRUE(fittest::writeBytes(p, bytes));
         text(p + ".aux.xml", "<PAMDataset/>\n");
       },
       false},
      {"a FIT file with a folder as its .aux.xml",
       [&](const std::string& p) {
         fit(p);
         folder(p + ".aux.xml");
       },
       false,
       {"a.fit.aux.xml", "a.fit.aux.xml/inside.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fittest::TempDir dir;
    const std::string path = dir.file("a.fit");
    c.make(path);
    // A writer keeps a FIFO from blocking whoever opens it, and bytes in it
    // let a read of it end.
    const int fifo =
        std::filesystem::is_fifo(path) ? open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fifo >= 0) {
      const std::string filler(16384, 'x');
      ASSERT_EQ(write(fifo, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    }
    auto before = treeOf(dir.path());
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const CPLErr result = GDALDeleteDataset(libfit(), path.c_str());
    CPLPopErrorHandler();
    if (fifo >= 0) close(fifo);
    EXPECT_EQ(result, c.refused ? CE_Failure : CE_None);
    auto after = treeOf(dir.path());
    if (!c.refused) {
      // What was set aside until this process ends is under hidden names.
      std::erase_if(after, [](const auto& entry) { return entry.first.front() == '.'; });
      std::erase_if(before, [&](const auto& entry) { return !c.stays.count(entry.first); });
    }
    EXPECT_EQ(after, before);
  }
}

// Runs calls in a child process that then ends as end says; its exit status.
int inChild(const std::function<void()>& calls, const std::function<void()>& end) {
  const pid_t pid = fork();
  if (pid == 0) {
    calls();
    end();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// GDALDeleteDataset takes every name at once. What it set aside for a copy
// that might follow goes when the driver unloads or the process exits; a
// process that ends without exiting leaves it, and the next use of the
// driver in that folder puts it back, since nothing proves it unwanted.
TEST(Overwrite, AnExplicitDeleteTakesTheNamesAtOnceAndTheFilesAtExit) {
  enum class End { unload, exit, noExit };
  for (const End end : {End::unload, End::exit, End::noExit}) {
    SCOPED_TRACE(static_cast<int>(end));
    fittest::TempDir dir;
    const std::string path = existingFile(dir);
    ASSERT_TRUE(fittest::writeBytes(dir.file("other.fit"), fittest::readBytes(path)));
    const auto before = contentsOf(dir.path());
    std::vector<std::string> named;  // the names left right after the delete
    const auto deleteIt = [&] {
      ASSERT_EQ(GDALDeleteDataset(libfit(), path.c_str()), CE_None);
      for (const std::string& name : namesIn(dir.path()))
        if (name.front() != '.') named.push_back(name);
      // Another file opened meanwhile takes nothing.
      EXPECT_TRUE(fitgdaltest::openFit(dir.file("other.fit")));
    };
    if (end == End::unload) {
      deleteIt();
      EXPECT_EQ(named, std::vector<std::string>{"other.fit"});
      EXPECT_GT(namesIn(dir.path()).size(), kLookAlikes.size() + 1);
      GDALDriverH driver = libfit();
      GDALDeregisterDriver(driver);
      GDALDestroyDriver(driver);
      GDALAllRegister();  // the plugin again, for the tests that follow
      ASSERT_NE(libfit(), nullptr);
    } else {
      const int status = inChild(deleteIt, [&] {
        if (named != std::vector<std::string>{"other.fit"}) _exit(3);
        if (end == End::exit) std::exit(0);
      });
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> expected = kLookAlikes;
    expected.push_back("other.fit");
    std::sort(expected.begin(), expected.end());
    if (end != End::noExit) {
      EXPECT_EQ(namesIn(dir.path()), expected);
      continue;
    }
    EXPECT_GT(namesIn(dir.path()).size(), expected.size()) << "the files are still aside";
    std::vector<std::string> warnings;
    {
      const fitgdaltest::Warnings reported;
      EXPECT_TRUE(fitgdaltest::openFit(path)) << "put back as it is looked for";
      warnings = reported.messages();
    }
    ASSERT_EQ(warnings.size(), 3u) << "the file, its .aux.xml and its world file";
    for (const std::string& warning : warnings)
      EXPECT_NE(warning.find("back under its name"), std::string::npos) << warning;
    EXPECT_TRUE(contentsOf(dir.path()) == before);
  }
}

}  // namespace

namespace {

// A copy killed after its new file took the name and before the files its
// delete set aside were removed, or a failed copy whose old file cannot go
// back since another file took its name: the old sidecars stay aside with
// the old file, so that the new file never reads the old one's placement or
// metadata, and each is named in a warning.
TEST(Overwrite, TheOldSidecarsNeverComeBackBesideAnotherFile) {
  const Dataset complex = memSource(GDT_CInt16, 8, 8);
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed after the rename" : "a failed copy");
    fittest::TempDir dir;
    const std::string path = existingFile(dir);
    const std::vector<uint8_t> newFile =
        fittest::encodeFile(fittest::makeImage(fittest::withGrid({}, 6, 5, 8, 8)));
    const auto deleteAndReplace = [&] {
      return GDALDeleteDataset(libfit(), path.c_str()) == CE_None &&
             fittest::writeBytes(path, newFile);
    };
    std::vector<std::string> warnings;
    {
      const fitgdaltest::Warnings reported;
      if (killed) {
        const int status = inChild([&] { _exit(deleteAndReplace() ? 0 : 3); }, [] {});
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        ASSERT_TRUE(deleteAndReplace());
        EXPECT_FALSE(copy(path, complex));
      }
      const Dataset back = fitgdaltest::openFit(path);
      ASSERT_TRUE(back);
      EXPECT_EQ(GDALGetRasterXSize(back.get()), 6);
      EXPECT_EQ(GDALGetMetadataItem(back.get(), "KEPT", nullptr), nullptr);
      warnings = reported.messages();
    }
    EXPECT_EQ(warnings.size(), 3u) << "the old file, its .aux.xml and its world file";
    for (const char* name : {"keep.fit.aux.xml", "keep.ftw"})
      EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    EXPECT_EQ(fittest::readBytes(path), newFile);
  }
}

}  // namespace
