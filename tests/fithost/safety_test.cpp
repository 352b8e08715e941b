// fithost never loses a file and always says why: the data-safety cases,
// the reasons it gives for files it refuses, the command-line habits and an
// install into a fresh prefix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "run_fithost.h"
#include "support/fit_writer.h"
#include "tiff_read.h"

namespace {

namespace fs = std::filesystem;
using fithost_test::describe;
using fithost_test::RunControl;
using fithost_test::runFithost;
using fithost_test::RunResult;
using fithost_test::slurp;
using fittest::FitSpec;

FitSpec rgbSpec(int width, int height, int tile) {
  FitSpec s;
  s.interleave = 1;
  s.channels = 3;
  s.colourModel = 3;
  s.width = width;
  s.height = height;
  s.tileWidth = s.tileHeight = tile;
  return s;
}

// A small good RGB file.
void writeSmall(const std::string& path) {
  ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(rgbSpec(40, 30, 16))));
}

// A large RGB file of noise (slow to compress, so a PNG convert takes a while);
// written directly, without the writer's per-sample image.
void writeLarge(const std::string& path, int interleave = 1) {
  FitSpec s = rgbSpec(4096, 4096, 128);
  s.interleave = interleave;
  std::vector<uint8_t> bytes = fittest::headerBytes(s);
  const size_t header = bytes.size();
  bytes.resize(header + size_t{4096} * 4096 * 3);
  uint64_t x = 88172645463325252ull;
  for (size_t i = header; i < bytes.size(); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    bytes[i] = static_cast<uint8_t>(x);
  }
  ASSERT_TRUE(fittest::writeBytes(path, bytes));
}

// A file whose every tile read fails: a colour model the plug-in does not decode (palette).
void writeUndecodable(const std::string& path) {
  FitSpec s = rgbSpec(2048, 64, 16);
  s.colourModel = 4;
  ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(s)));
}

uint64_t hashOf(const std::string& path) {
  const std::string bytes = slurp(path);
  return XXH64(bytes.data(), bytes.size(), 0);
}

// The names in folder that fithost's temporary outputs would have, with
// their owner records if with.
std::vector<std::string> temporaries(const std::string& folder, bool withRecords = false) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".fithost-") != std::string::npos && (withRecords || !name.ends_with(".owner")))
      found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Waits until a temporary output in folder holds bytes: the run has read and written.
void waitForTemporary(const std::string& folder, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : temporaries(folder)) {
      std::error_code ec;
      if (fs::file_size(fs::path(folder) / name, ec) > 0 && !ec) return;
    }
    if (kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void giveToNobody(const std::string& path) { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); }

// ---- the data-safety table ---------------------------------------------------

enum class Target { kUnchanged, kDirectory };

struct SafetyCase {
  const char* label;
  // Makes the input and the target in dir.
  std::function<void(const fittest::TempDir& dir)> setup;
  std::vector<std::string> args;  // "@" prefixes a name in the case's folder
  std::string input;              // the file whose bytes must stay (empty: none)
  std::string target;             // the output that must stay as it was
  Target kind = Target::kUnchanged;
  const char* says;  // in stderr
  std::function<RunControl(const fittest::TempDir& dir)> control = nullptr;
  bool inputTruncatedByTest = false;
  int exitStatus = 0;  // the status the run must end with; 0: any failure
};

// A large input and an existing PNG target; the input shrinks under a mapped
// convert once the output has begun. In a band-sequential file only the first
// channel's tiles lie in the window of their row, so the others are read
// directly, and those reads come back short.
SafetyCase truncatedDuring(const char* label, const std::vector<std::string>& extra,
                           int interleave = 1) {
  SafetyCase c{label,
               [interleave](const fittest::TempDir& d) {
                 writeLarge(d.file("in.fit"), interleave);
                 ASSERT_TRUE(fittest::writeBytes(d.file("keepme.png"), {'k', 'e', 'e', 'p'}));
               },
               {"convert", "@in.fit", "@keepme.png", "--memmap", "--overwrite"},
               "",
               "keepme.png",
               Target::kUnchanged,
               "changed while it was read"};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  c.control = [](const fittest::TempDir& d) {
    RunControl control;
    control.whileRunning = [folder = d.path(), input = d.file("in.fit")](pid_t pid) {
      waitForTemporary(folder, pid);
      ASSERT_EQ(truncate(input.c_str(), 4096), 0);
    };
    return control;
  };
  c.inputTruncatedByTest = true;
  c.exitStatus = 1;  // a failed read, as any other
  return c;
}

std::vector<SafetyCase> safetyCases() {
  auto small = [](const char* name) {
    return [name](const fittest::TempDir& d) { writeSmall(d.file(name)); };
  };
  auto keep = [](const fittest::TempDir& d, const char* name) {
    ASSERT_TRUE(fittest::writeBytes(d.file(name), {'k', 'e', 'e', 'p'}));
  };
  return {
      {"same path",
       small("self.tif"),
       {"convert", "@self.tif", "@self.tif"},
       "self.tif",
       "self.tif",
       Target::kUnchanged,
       "input and output are the same file"},
      {"symbolic link",
       [](const fittest::TempDir& d) {
         writeSmall(d.file("in.fit"));
         fs::create_symlink(d.file("in.fit"), d.file("link.tif"));
       },
       {"convert", "@link.tif", "@link.tif"},
       "in.fit",
       "in.fit",
       Target::kUnchanged,
       "input and output are the same file"},
      {"hard link",
       [](const fittest::TempDir& d) {
         writeSmall(d.file("in.fit"));
         fs::create_hard_link(d.file("in.fit"), d.file("hard.tif"));
       },
       {"convert", "@in.fit", "@hard.tif"},
       "in.fit",
       "hard.tif",
       Target::kUnchanged,
       "input and output are the same file"},
      {"read-only target",
       [keep](const fittest::TempDir& d) {
         writeSmall(d.file("in.fit"));
         keep(d, "existing.tif");
         chmod(d.file("existing.tif").c_str(), 0444);
         for (const char* name : {"", "in.fit", "existing.tif"}) giveToNobody(d.file(name));
       },
       {"convert", "@in.fit", "@existing.tif", "--overwrite"},
       "in.fit",
       "existing.tif",
       Target::kUnchanged,
       "permission denied",
       [](const fittest::TempDir&) {
         RunControl c;
         c.asNobody = true;
         return c;
       }},
      // convert and create replace an existing OUT only when asked to.
      {"existing target of convert",
       [keep](const fittest::TempDir& d) {
         writeSmall(d.file("in.fit"));
         keep(d, "old.tif");
       },
       {"convert", "@in.fit", "@old.tif"},
       "in.fit",
       "old.tif",
       Target::kUnchanged,
       "old.tif exists; pass --overwrite to replace it"},
      {"existing target of create",
       [keep](const fittest::TempDir& d) { keep(d, "old.fit"); },
       {"create", "@old.fit", "--size", "10x10", "--type", "u8"},
       "",
       "old.fit",
       Target::kUnchanged,
       "old.fit exists; pass --overwrite to replace it"},
      {"directory target of convert",
       [](const fittest::TempDir& d) {
         writeSmall(d.file("in.fit"));
         fs::create_directory(d.file("d.png"));
       },
       {"convert", "@in.fit", "@d.png"},
       "in.fit",
       "d.png",
       Target::kDirectory,
       "is a directory"},
      {"directory target of create",
       [](const fittest::TempDir& d) { fs::create_directory(d.file("d.fit")); },
       {"create", "@d.fit", "--size", "10x10", "--type", "u8", "--overwrite"},
       "",
       "d.fit",
       Target::kDirectory,
       "is a directory"},
      {"input failing with an existing target",
       [keep](const fittest::TempDir& d) {
         writeUndecodable(d.file("in.fit"));
         keep(d, "keepme.tif");
       },
       {"convert", "@in.fit", "@keepme.tif", "--read-ahead", "--overwrite"},
       "in.fit",
       "keepme.tif",
       Target::kUnchanged,
       "reading tile (0, 0) of layer 0"},
      {"SIGINT during a large convert",
       [keep](const fittest::TempDir& d) {
         writeLarge(d.file("in.fit"));
         keep(d, "keepme.png");
       },
       {"convert", "@in.fit", "@keepme.png", "--overwrite"},
       "in.fit",
       "keepme.png",
       Target::kUnchanged,
       "",
       [](const fittest::TempDir& d) {
         RunControl c;
         c.whileRunning = [folder = d.path()](pid_t pid) {
           waitForTemporary(folder, pid);
           kill(pid, SIGINT);
         };
         return c;
       }},
      {"file-size limit during create",
       [keep](const fittest::TempDir& d) { keep(d, "old.fit"); },
       {"create", "@old.fit", "--size", "1000x1000", "--type", "u8", "--overwrite"},
       "",
       "old.fit",
       Target::kUnchanged,
       "file too large",
       [](const fittest::TempDir&) {
         RunControl c;
         c.inChild = [] {
           const rlimit limit{65536, 65536};
           setrlimit(RLIMIT_FSIZE, &limit);
         };
         return c;
       }},
      truncatedDuring("input truncated during a mapped convert", {}),
      truncatedDuring("input truncated during a mapped read-ahead convert", {"--read-ahead"}),
      truncatedDuring("band-sequential input truncated during a mapped convert", {}, 4),
  };
}

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.label; }

class DataSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(DataSafety, NoInputOrExistingOutputLosesAByte) {
  const SafetyCase& c = GetParam();
  fittest::TempDir dir;
  RunControl control = c.control ? c.control(dir) : RunControl{};
  if (control.asNobody && !fithost_test::canRunAsNobody())
    GTEST_SKIP() << "running as root without setpriv: cannot test as an unprivileged user";
  c.setup(dir);
  const std::string input = c.input.empty() ? "" : dir.file(c.input);
  const std::string target = dir.file(c.target);
  const uint64_t inputBefore = input.empty() ? 0 : hashOf(input);
  const uint64_t targetBefore = c.kind == Target::kUnchanged ? hashOf(target) : 0;
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir.file(a.substr(1)) : a);

  const RunResult r = runFithost(args, control);
  EXPECT_NE(r.status, 0) << describe(r);
  if (c.exitStatus != 0) {
    EXPECT_EQ(r.status, c.exitStatus) << describe(r);
  }
  EXPECT_EQ(r.signal, 0) << describe(r);
  EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
  if (!input.empty()) {
    EXPECT_EQ(hashOf(input), inputBefore) << "the input changed";
  }
  if (c.inputTruncatedByTest) {
    EXPECT_EQ(fs::file_size(dir.file("in.fit")), 4096u) << "only the test changed the input";
  }
  if (c.kind == Target::kDirectory) {
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
  } else {
    EXPECT_EQ(hashOf(target), targetBefore) << "the existing output changed";
  }
  EXPECT_EQ(temporaries(dir.path(), true), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, DataSafety, ::testing::ValuesIn(safetyCases()),
                         [](const ::testing::TestParamInfo<SafetyCase>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// The case above prints the failing tile's chain once, not once per tile
// the read-ahead worker was given.
TEST(OneFailure, PrintsOneReport) {
  fittest::TempDir dir;
  writeUndecodable(dir.file("in.fit"));
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {"read"}, {"read", "--read-ahead"}, {"convert", dir.file("o.tif"), "--read-ahead"}}) {
    std::vector<std::string> args = {extra[0], dir.file("in.fit")};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    const RunResult r = runFithost(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    size_t chains = 0;
    for (size_t at = 0; (at = r.err.find("Unsupported color model", at)) != std::string::npos; ++at)
      ++chains;
    EXPECT_EQ(chains, 1u) << describe(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << describe(r);
  }
}

// ---- reasons -----------------------------------------------------------------

struct ReasonCase {
  const char* label;
  std::function<std::string(const fittest::TempDir& dir)> setup;  // returns the path
  std::vector<std::string> commands;  // "info", "read", "convert", "create"
  const char* says;
  bool asNobody = false;
};

std::vector<ReasonCase> reasonCases() {
  return {
      {"missing",
       [](const fittest::TempDir& d) { return d.file("none.fit"); },
       {"info", "read", "convert"},
       "no such file"},
      {"directory",
       [](const fittest::TempDir& d) {
         fs::create_directory(d.file("d.fit"));
         return d.file("d.fit");
       },
       {"info", "read", "convert"},
       "not a regular file (a directory)"},
      {"FIFO without a writer",
       [](const fittest::TempDir& d) {
         mkfifo(d.file("p.fit").c_str(), 0644);
         return d.file("p.fit");
       },
       {"info", "read", "convert"},
       "not a regular file (a pipe)"},
      {"wrong magic",
       [](const fittest::TempDir& d) {
         fittest::writeBytes(d.file("t.fit"), {'h', 'e', 'l', 'l', 'o', '!'});
         return d.file("t.fit");
       },
       {"info", "read", "convert"},
       "is not a FIT file"},
      {"a 2 KB header that claims 16.8 million channels",
       [](const fittest::TempDir& d) {
         std::vector<uint8_t> bytes = fittest::headerBytes(
             {.pixelType = fittest::kU1, .channels = 1 << 24, .tileWidth = 1, .tileHeight = 1});
         bytes.resize(2048);
         fittest::writeBytes(d.file("many.fit"), bytes);
         return d.file("many.fit");
       },
       {"info", "read", "convert"},
       "more than the 1048576 channels a FIT file may have"},
      {"unreadable",
       [](const fittest::TempDir& d) {
         writeSmall(d.file("in.fit"));
         chmod(d.file("in.fit").c_str(), 0);
         giveToNobody(d.path());
         return d.file("in.fit");
       },
       {"info", "read", "convert"},
       "permission denied",
       true},
      {"missing folder",
       [](const fittest::TempDir& d) { return d.file("no/out"); },
       {"create", "convert-to"},
       "no such folder"},
      {"folder without write permission",
       [](const fittest::TempDir& d) {
         giveToNobody(d.path());
         fs::create_directory(d.file("ro"));
         return d.file("ro/out");
       },
       {"create", "convert-to"},
       "permission denied",
       true},
  };
}

TEST(Reasons, EveryRefusalNamesItsCause) {
  for (const ReasonCase& c : reasonCases()) {
    if (c.asNobody && !fithost_test::canRunAsNobody()) {
      std::printf("skipped \"%s\": running as root without setpriv\n", c.label);
      continue;
    }
    fittest::TempDir dir;
    const std::string path = c.setup(dir);
    writeSmall(dir.file("good.fit"));
    if (c.asNobody) giveToNobody(dir.file("good.fit"));
    for (const std::string& command : c.commands) {
      std::vector<std::string> args;
      if (command == "create")
        args = {"create", path + ".fit", "--size", "8x8", "--type", "u8"};
      else if (command == "convert-to")
        args = {"convert", dir.file("good.fit"), path + ".png"};
      else if (command == "convert")
        args = {"convert", path, dir.file("out.tif")};
      else
        args = {command, path};
      RunControl control;
      control.asNobody = c.asNobody;
      const RunResult r = runFithost(args, control);
      SCOPED_TRACE(std::string(c.label) + ": " + command);
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
      if (std::string(c.says) != "is not a FIT file") {
        EXPECT_EQ(r.err.find("not a FIT file"), std::string::npos) << describe(r);
      }
      EXPECT_FALSE(fs::exists(dir.file("out.tif")));
    }
  }
}

TEST(Reasons, ReadOnlyFileSystem) {
  struct statvfs fs {};
  if (statvfs("/sys", &fs) != 0 || !(fs.f_flag & ST_RDONLY))
    GTEST_SKIP() << "no read-only file system to write into";
  const RunResult r =
      runFithost({"create", "/sys/fithost-test.fit", "--size", "8x8", "--type", "u8"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("read-only file system"), std::string::npos) << describe(r);
}

// ---- temporaries of runs that did not finish ------------------------------------

// A run removes only temporaries that their owner records prove fithost's:
// files that merely look like one, with or without a record of their own,
// locked or not, stay, and nothing is said of them.
TEST(StaleTemporaries, FilesThatOnlyLookLikeTemporariesStay) {
  enum Kind { kFile, kLockedFile, kDirectory, kLink };
  const struct {
    const char* name;
    Kind kind;
  } entries[] = {
      {".old.tif.fithost-Ab12Cd", kFile}, {".a.fithost-ZZZZZZ", kFile},
      {".a.fithost-ZZZZZZ.owner", kFile}, {".held.png.fithost-Zz99Yy", kLockedFile},
      {".x.fithost-abc", kFile},          {"y.tif.fithost-ABCDEF", kFile},
      {".fithost-ABCDEF", kFile},         {".d.fithost-ABCDEF", kDirectory},
      {".l.fithost-ABCDEF", kLink},
  };
  fittest::TempDir dir;
  writeSmall(dir.file("in.fit"));
  ASSERT_TRUE(fittest::writeBytes(dir.file("kept.txt"), {'k'}));
  std::vector<int> locks;
  for (const auto& e : entries) {
    const std::string path = dir.file(e.name);
    if (e.kind == kDirectory) fs::create_directory(path);
    if (e.kind == kLink) fs::create_symlink(dir.file("kept.txt"), path);
    if (e.kind == kFile || e.kind == kLockedFile) {
      ASSERT_TRUE(fittest::writeBytes(path, {'t'}));
    }
    if (e.kind == kLockedFile) {
      locks.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  const RunResult r = runFithost({"convert", dir.file("in.fit"), dir.file("out.tif")});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err.find("removed"), std::string::npos) << r.err;
  for (const auto& e : entries)
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.file(e.name)))) << e.name;
  EXPECT_EQ(slurp(dir.file(".old.tif.fithost-Ab12Cd")), "t");
  EXPECT_TRUE(fs::exists(dir.file("kept.txt")));
  for (int lock : locks) close(lock);
}

// A run killed mid-write leaves its temporary; a run meanwhile keeps its
// hands off it, and the next run after the kill removes it.
TEST(StaleTemporaries, AKilledRunsTemporaryGoesAtTheNextRunNotBefore) {
  fittest::TempDir dir;
  writeLarge(dir.file("large.fit"));
  writeSmall(dir.file("small.fit"));
  std::vector<std::string> during;
  RunResult meanwhile;
  RunControl control;
  // Slow reads keep the run under way until it is killed.
  control.inChild = [] { setenv("FIT_PLATFORM_READ_DELAY_US", "2000", 1); };
  control.whileRunning = [&](pid_t pid) {
    waitForTemporary(dir.path(), pid);
    during = temporaries(dir.path());
    meanwhile = runFithost({"convert", dir.file("small.fit"), dir.file("a.tif")});
    kill(pid, SIGKILL);
  };
  const RunResult killed =
      runFithost({"convert", dir.file("large.fit"), dir.file("large.png")}, control);
  ASSERT_EQ(killed.signal, SIGKILL) << describe(killed);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(meanwhile.status, 0) << describe(meanwhile);
  EXPECT_EQ(meanwhile.err.find("removed"), std::string::npos) << meanwhile.err;
  EXPECT_EQ(temporaries(dir.path()), during) << "the killed run's temporary stays";

  const RunResult next = runFithost({"create", dir.file("b.fit"), "--size", "8x8", "--type", "u8"});
  ASSERT_EQ(next.status, 0) << describe(next);
  EXPECT_NE(next.err.find("removed " + dir.file(during[0])), std::string::npos) << next.err;
  EXPECT_EQ(temporaries(dir.path(), true), std::vector<std::string>{}) << "nor its record";
  EXPECT_FALSE(fs::exists(dir.file("large.png")));
}

// ---- files with no image -----------------------------------------------------

TEST(NoImage, HeaderlessFilesAreRefusedByEveryReader) {
  FitSpec noChannels = rgbSpec(16, 16, 8);
  noChannels.channels = 0;
  std::vector<uint8_t> withData = fittest::headerBytes(noChannels);
  withData.resize(withData.size() + 4000, 7);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
      {"magic and version only", {'I', 'T', '0', '2'}},
      {"80 bytes", fittest::headerBytes(rgbSpec(16, 16, 8))},
      {"no channels", withData},
  };
  fittest::TempDir dir;
  for (const auto& [label, bytes] : files) {
    const std::string path = dir.file("h.fit");
    ASSERT_TRUE(fittest::writeBytes(path, bytes));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", path}, {"read", path}, {"convert", path, dir.file("o.tif")}}) {
      const RunResult r = runFithost(args);
      SCOPED_TRACE(std::string(label) + ": " + args[0]);
      EXPECT_EQ(r.status, 1) << describe(r);
      EXPECT_NE(r.err.find("holds no image"), std::string::npos) << describe(r);
    }
    EXPECT_EQ(runFithost({"identify", path}).status, 0) << "identify looks at the magic only";
  }
}

// ---- command-line habits -------------------------------------------------------

TEST(CommandLine, UsageErrorsExitTwo) {
  fittest::TempDir dir;
  writeSmall(dir.file("in.fit"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bogus"}, "unknown command bogus; the commands are: formats, identify, info, convert"},
      {{"create", dir.file("a.fit"), "--size", "0x10", "--type", "u8"}, "--size"},
      {{"create", dir.file("a.fit"), "--size", "10x10", "--tile", "5", "--type", "u8"}, "--tile"},
      {{"create", dir.file("a.fit"), "--size", "10x10", "--type", "u7"}, "unknown pixel type"},
      {{"convert", dir.file("in.fit"), dir.file("out.bmp")}, "name it .tif, .png or .fit"},
      {{"read", dir.file("in.fit"), "--threads", "0"}, "--threads"},
      {{}, "a command is needed"},
      // CLI11's own refusals.
      {{"info", dir.file("in.fit"), "--allow-missing"}, "--allow-missing requires --stats"},
      {{"convert", dir.file("in.fit")}, "fithost: OUT is required"},
      {{"read", dir.file("in.fit"), "--bogus"}, "fithost: The following argument was not expected"},
      // An option of one output format given for another, whatever its value.
      {{"convert", dir.file("in.fit"), dir.file("a.tif"), "--scale"},
       "--scale does not apply to " + dir.file("a.tif") + ", a TIFF: it maps samples"},
      {{"convert", dir.file("in.fit"), dir.file("a.tif"), "--scale", "0,9"}, "--scale does not"},
      {{"convert", dir.file("in.fit"), dir.file("a.tif"), "--stored-order"},
       "--stored-order does not apply"},
      {{"convert", dir.file("in.fit"), dir.file("a.png"), "--compress", "none"},
       "--compress does not apply to " + dir.file("a.png") + ", a PNG: it compresses"},
      {{"convert", dir.file("in.fit"), dir.file("a.png"), "--srs", "EPSG:4326"},
       "--srs does not apply"},
      {{"convert", dir.file("in.fit"), dir.file("a.fit"), "--srs", "EPSG:4326"},
       "--srs does not apply to " + dir.file("a.fit") + ", a FIT"},
      {{"convert", dir.file("in.fit"), dir.file("a.tif"), "--interleave", "BSQ"},
       "--interleave does not apply"},
      {{"convert", dir.file("in.fit"), dir.file("a.tif"), "--compress", "lz4"},
       "--compress takes none, deflate, zstd or lzw, not lz4"},
  };
  for (const auto& [args, says] : cases) {
    const RunResult r = runFithost(args);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find(says), std::string::npos) << describe(r);
    // Every line is fithost's, in its form.
    for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
      EXPECT_EQ(r.err.compare(at, 9, "fithost: "), 0) << describe(r);
    for (const char* made : {"a.fit", "a.tif", "a.png"}) EXPECT_FALSE(fs::exists(dir.file(made)));
  }
}

TEST(CommandLine, VersionQuietAndSeveralFiles) {
  fittest::TempDir dir;
  writeSmall(dir.file("a.fit"));
  writeSmall(dir.file("b.fit"));
  RunResult r = runFithost({"--version"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("fithost "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FIT (.fit)"), std::string::npos) << r.out;

  r = runFithost({"convert", dir.file("a.fit"), dir.file("o.tif"), "-q"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out + r.err, "");
  r = runFithost({"-q", "create", dir.file("c.fit"), "--size", "8x8", "--type", "u8"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out + r.err, "");

  r = runFithost({"info", dir.file("a.fit"), dir.file("b.fit"), "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const nlohmann::json all = nlohmann::json::parse(r.out);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["file"], dir.file("b.fit"));
  // One missing file fails the run; the others are still described.
  r = runFithost({"info", dir.file("a.fit"), dir.file("none.fit"), dir.file("b.fit")});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n') > 10, true) << r.out;
  EXPECT_NE(r.err.find("none.fit: no such file"), std::string::npos) << r.err;
  r = runFithost({"identify", dir.file("a.fit"), dir.file("b.fit")});
  EXPECT_EQ(r.status, 0) << describe(r);
}

TEST(CommandLine, LayersByIndexOrNameOfAnyCase) {
  fittest::TempDir dir;
  writeSmall(dir.file("a.fit"));
  RunResult r =
      runFithost({"convert", dir.file("a.fit"), dir.file("o.tif"), "--layers", "2,green,Red"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("(Blue, Green, Red)"), std::string::npos) << r.out;
  r = runFithost({"convert", dir.file("a.fit"), dir.file("o2.tif"), "--layers", "3"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("no layer \"3\""), std::string::npos) << r.err;

  // Numbered luminance layers: the bare name opens the first, as in the plug-in.
  FitSpec luminances = rgbSpec(20, 10, 16);
  luminances.colourModel = 11;
  ASSERT_TRUE(fittest::writeFit(dir.file("l.fit"), fittest::makeImage(luminances)));
  r = runFithost({"convert", dir.file("l.fit"), dir.file("l.tif"), "--layers", "Luminance,2"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("(Luminance_1, Luminance_3)"), std::string::npos) << r.out;
}

TEST(Json, NamesThatAreNotUtf8AreEscaped) {
  fittest::TempDir dir;
  const std::string path = dir.file("bad\xff\xfe.fit");
  writeSmall(path);
  const RunResult r = runFithost({"info", path, "--json"});
  ASSERT_EQ(r.status, 0) << describe(r);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["file"], dir.file("bad\\xFF\\xFE.fit"));
}

// ---- install -------------------------------------------------------------------

TEST(Install, TheInstalledHostRunsOnASample) {
  fittest::TempDir prefix;
  const std::string install = "cmake --install " FIT_BINARY_DIR " --prefix " + prefix.path() +
                              " > " + prefix.file("log") + " 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << slurp(prefix.file("log"));
  // The host libraries are the plug-in's private ones, in lib/fit.
  for (const char* file :
       {"bin/fithost", "lib/libfit.so", "lib/fit/libkCommon.so", "lib/fit/libkthrlib.so",
        "lib/fit/libkixlib.so", "lib/fit/libkraster.so", "lib/fit/libkPrj.so", "lib/libfitloader.a",
        "include/fitFormat.h", "share/man/man1/fithost.1"})
    EXPECT_TRUE(fs::exists(prefix.file(file))) << file;

  const std::string fithost = prefix.file("bin/fithost");
  const std::string run = "env -u FITHOST_PLUGIN -u LD_LIBRARY_PATH " + fithost + " formats > " +
                          prefix.file("formats") + " 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << slurp(prefix.file("formats"));
  EXPECT_NE(slurp(prefix.file("formats")).find(prefix.file("lib/libfit.so")), std::string::npos)
      << slurp(prefix.file("formats"));
  const std::string convert = fithost + " convert " FIT_SOURCE_DIR "/samples/rgb_bip_u8.fit " +
                              prefix.file("out.png") + " -q > " + prefix.file("convert") + " 2>&1";
  EXPECT_EQ(std::system(convert.c_str()), 0) << slurp(prefix.file("convert"));
  EXPECT_GT(fs::file_size(prefix.file("out.png")), 0u);
}

}  // namespace

namespace {

// Outputs fithost must be able to replace or make, however unusual.
struct ReplaceCase {
  const char* label;
  std::function<void(const fittest::TempDir&)> setup;
  const char* target;
  mode_t mode;  // the finished file's mode
  bool asNobody;
};

TEST(Outputs, UnusualTargetsAreWrittenWhole) {
  const std::string longName = std::string(240, 'a') + ".tif";
  const ReplaceCase cases[] = {
      {"a target the user may write but not read",
       [](const fittest::TempDir& d) {
         std::ofstream(d.file("w.tif")) << "old";
         chmod(d.file("w.tif").c_str(), 0200);
         for (const char* name : {"", "in.fit", "w.tif"}) giveToNobody(d.file(name));
       },
       "w.tif", 0200, true},
      {"a name near the longest a folder holds", [](const fittest::TempDir&) {}, longName.c_str(),
       0, false},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.asNobody && !fithost_test::canRunAsNobody()) {
      std::printf("skipped \"%s\": running as root without setpriv\n", c.label);
      continue;
    }
    fittest::TempDir dir;
    writeSmall(dir.file("in.fit"));
    c.setup(dir);
    RunControl control;
    control.asNobody = c.asNobody;
    const RunResult r =
        runFithost({"convert", dir.file("in.fit"), dir.file(c.target), "--overwrite"}, control);
    EXPECT_EQ(r.status, 0) << describe(r);
    struct stat made {};
    ASSERT_EQ(stat(dir.file(c.target).c_str(), &made), 0);
    EXPECT_GT(made.st_size, 3);
    if (c.mode != 0) {
      EXPECT_EQ(made.st_mode & 07777, c.mode);
    }
    EXPECT_EQ(temporaries(dir.path(), true), std::vector<std::string>{});
  }
}

// Output that never reaches its reader is a failure, not a success.
TEST(Outputs, AFullStandardOutputFailsTheRun) {
  fittest::TempDir dir;
  writeSmall(dir.file("in.fit"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"read", dir.file("in.fit")},
        std::vector<std::string>{"info", dir.file("in.fit"), "--json"},
        std::vector<std::string>{"formats"}}) {
    SCOPED_TRACE(args[0]);
    RunControl control;
    control.inChild = [] {
      const int full = open("/dev/full", O_WRONLY);
      if (full >= 0) dup2(full, STDOUT_FILENO);
    };
    const RunResult r = runFithost(args, control);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("writing the output failed"), std::string::npos) << describe(r);
  }
}

}  // namespace

namespace {

// A file of the header s and 16 bytes of data, at dir's name.
std::string headerFile(const fittest::TempDir& dir, const FitSpec& s, const std::string& name) {
  std::vector<uint8_t> bytes = fittest::headerBytes(s);
  bytes.resize(bytes.size() + 16);
  std::string path = dir.file(name);
  EXPECT_TRUE(fittest::writeBytes(path, bytes));
  return path;
}

// More layers than a TIFF counts are refused, before they are opened, with
// what to do instead; nothing is written.
TEST(Buffers, MoreLayersThanATiffCountsAreRefused) {
  const FitSpec s{.interleave = fittest::kBip,
                  .width = 8,
                  .height = 8,
                  .channels = 70000,
                  .tileWidth = 8,
                  .tileHeight = 8,
                  .colourModel = 11};
  fittest::TempDir dir;
  const std::string path = headerFile(dir, s, "many.fit");
  const RunResult r = runFithost({"convert", path, dir.file("out.tif"), "--allow-missing"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("image too large for TIFF: 70000 layers, of at most 65535; choose some "
                       "with --layers"),
            std::string::npos)
      << describe(r);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
}

// A header alone may claim rows of tiles that, for all its layers together,
// fithost could not buffer. read takes the layers a group at a time and
// reads them all; so does a TIFF, a plane a layer; a FIT copy, which needs
// every layer of a tile row together, is refused before anything is made.
TEST(Buffers, TileRowsOfAllLayersAreBoundedTogether) {
  // 128 MiB of tiles a row and layer, 1.25 GiB for the ten.
  const FitSpec s{.interleave = fittest::kBsq,
                  .width = 4096,
                  .height = 1,
                  .channels = 10,
                  .tileWidth = 1,
                  .tileHeight = 32768,
                  .colourModel = 11};
  fittest::TempDir dir;
  const std::string path = headerFile(dir, s, "tall.fit");
  const RunResult read = runFithost({"read", path, "--allow-missing", "-q"});
  EXPECT_EQ(read.status, 0) << describe(read);
  EXPECT_EQ(fithost_test::checksumsOf(read.out).size(), 10u) << describe(read);
  // A TIFF takes the layers a group at a time, each into a plane of its own.
  const RunResult tiff = runFithost({"convert", path, dir.file("out.tif"), "--allow-missing"});
  EXPECT_EQ(tiff.status, 0) << describe(tiff);
  fithost_test::TiffHandle tif = fithost_test::openTiffForReading(dir.file("out.tif"));
  ASSERT_TRUE(tif);
  uint16_t planar = 0;
  TIFFGetField(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  EXPECT_EQ(planar, PLANARCONFIG_SEPARATE);
  const RunResult copy = runFithost({"convert", path, dir.file("out.fit"), "--allow-missing"});
  EXPECT_EQ(copy.status, 1) << describe(copy);
  EXPECT_NE(copy.err.find("too large to buffer for all its 10 layers"), std::string::npos)
      << describe(copy);
}

}  // namespace
