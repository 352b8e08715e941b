// The files hosts keep beside their outputs: a clean-up takes only what an
// owner record proves a host's and whose process is gone. It removes such
// temporaries, puts set-aside files back under their names when free, and
// never touches a user's file, whatever its name.
#include "common/temporaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fit_writer.h"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMark = ".test-";

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string textOf(const std::string& path) {
  const std::vector<uint8_t> bytes = fittest::readBytes(path);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs make in a child process that then ends without any clean-up, as a
// killed one does.
void inAProcessThatDies(const std::function<bool()>& make) {
  const pid_t pid = fork();
  if (pid == 0) _exit(make() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a process leaves when it dies between the record of its temporary and
// the inode's entry in it (the record says inode 0), with bytes in the file.
void killedBeforeTheInode(const fittest::TempDir& dir, const std::string& bytes) {
  inAProcessThatDies([&] {
    std::string path;
    return fit::host::lockedTemporaryFor(dir.file("out.tif"), kMark, &path) >= 0 &&
           fittest::writeBytes(dir.file("path"), bytesOf(path));
  });
  const std::string path = textOf(dir.file("path"));
  fs::remove(dir.file("path"));
  const std::string record = path + std::string(fit::host::kOwnerSuffix);
  std::string text = textOf(record);
  const size_t inode = text.find("\ninode ");
  ASSERT_NE(inode, std::string::npos);
  text.replace(inode, text.find('\n', inode + 1) - inode, "\ninode 0");
  ASSERT_TRUE(fittest::writeBytes(record, bytesOf(text)));
  ASSERT_TRUE(fittest::writeBytes(path, bytesOf(bytes)));
}

TEST(Temporaries, AFolderIsCleanedOfWhatGoneProcessesLeftAndNothingElse) {
  // What the folder holds after the clean-up.
  enum class Left { nothing, asBefore, theFileBack, noRecords };
  struct Case {
    const char* name;
    // Makes files in dir; what must be left, and what the clean-up says.
    std::function<void(const fittest::TempDir& dir)> make;
    Left left;
    size_t removed, putBack, blocked;
    size_t keptWith = 0;
  };
  const auto user = [](const fittest::TempDir& d, const std::string& name) {
    ASSERT_TRUE(fittest::writeBytes(d.file(name), bytesOf("user's " + name)));
  };
  const Case cases[] = {
      {"a killed process's temporary goes, with its record",
       [](const fittest::TempDir& d) {
         inAProcessThatDies([&] {
           std::string path;
           return fit::host::lockedTemporaryFor(d.file("out.tif"), kMark, &path) >= 0;
         });
       },
       Left::nothing, 1, 0, 0},
      {"a killed process's set-aside file comes back under its name",
       [&](const fittest::TempDir& d) {
         user(d, "a.fit");
         inAProcessThatDies([&] {
           fit::host::SetAsideFile moved;
           return fit::host::setAside(d.file("a.fit"), kMark, &moved) &&
                  !fs::exists(d.file("a.fit"));
         });
       },
       Left::theFileBack, 0, 1, 0},
      {"one whose name was taken meanwhile stays aside, and is named",
       [&](const fittest::TempDir& d) {
         user(d, "a.fit");
         inAProcessThatDies([&] {
           fit::host::SetAsideFile moved;
           return fit::host::setAside(d.file("a.fit"), kMark, &moved);
         });
         user(d, "a.fit");
       },
       Left::asBefore, 0, 0, 1},
      {"a sidecar stays aside with the file of its dataset, whose name was taken",
       [&](const fittest::TempDir& d) {
         user(d, "a.fit");
         user(d, "a.fit.aux.xml");
         inAProcessThatDies([&] {
           fit::host::SetAsideFile moved, sidecar;
           return fit::host::setAside(d.file("a.fit"), kMark, &moved) &&
                  fit::host::setAside(d.file("a.fit.aux.xml"), kMark, &sidecar, &moved);
         });
         user(d, "a.fit");
       },
       Left::asBefore, 0, 0, 1, 1},
      {"what a running process holds stays",
       [](const fittest::TempDir& d) {
         std::string path;
         ASSERT_GE(fit::host::lockedTemporaryFor(d.file("out.tif"), kMark, &path), 0);
         ASSERT_TRUE(fittest::writeBytes(d.file("b.fit"), bytesOf("b")));
         fit::host::SetAsideFile moved;
         ASSERT_TRUE(fit::host::setAside(d.file("b.fit"), kMark, &moved));
       },
       Left::asBefore, 0, 0, 0},
      {"look-alikes of the user's stay, with or without a record",
       [&](const fittest::TempDir& d) {
         for (const char* name :
              {".notes.test-backup", ".x.fit.test-AbC123", ".y.fit.test-AbC123",
               ".y.fit.test-AbC123.owner", ".z.fit.test-QQQQQQ.owner", "w.fit.test-AbC123"})
           user(d, name);
       },
       Left::asBefore, 0, 0, 0},
      {"a record of a gone process names another file: the file stays, the record goes",
       [&](const fittest::TempDir& d) {
         std::string path;
         inAProcessThatDies([&] {
           return fit::host::lockedTemporaryFor(d.file("out.tif"), kMark, &path) >= 0 &&
                  fittest::writeBytes(d.file("path"), bytesOf(path));
         });
         path = textOf(d.file("path"));
         fs::remove(d.file("path"));
         // Made while the temporary still holds its inode, so that it gets another.
         ASSERT_TRUE(fittest::writeBytes(d.file("mine"), bytesOf("the user's, by chance")));
         fs::rename(d.file("mine"), path);
       },
       Left::noRecords, 0, 0, 0},
      {"a process killed before its record knew the temporary's inode: the empty file goes",
       [&](const fittest::TempDir& d) { killedBeforeTheInode(d, ""); }, Left::nothing, 1, 0, 0},
      {"but a file under that name that holds bytes is not the one it made, and stays",
       [&](const fittest::TempDir& d) { killedBeforeTheInode(d, "bytes"); }, Left::noRecords, 0, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fittest::TempDir dir;
    c.make(dir);
    const std::vector<std::string> before = namesIn(dir.path());
    const fit::host::Tidied tidied = fit::host::tidyFolder(dir.path(), kMark);
    EXPECT_EQ(tidied.removed.size(), c.removed);
    EXPECT_EQ(tidied.putBack.size(), c.putBack);
    EXPECT_EQ(tidied.blocked.size(), c.blocked);
    EXPECT_EQ(tidied.keptWith.size(), c.keptWith);
    const std::vector<std::string> after = namesIn(dir.path());
    std::vector<std::string> expected;
    if (c.left == Left::asBefore) expected = before;
    if (c.left == Left::theFileBack) expected = {"a.fit"};
    if (c.left == Left::noRecords)
      std::copy_if(before.begin(), before.end(), std::back_inserter(expected),
                   [](const std::string& name) { return !name.ends_with(".owner"); });
    EXPECT_EQ(after, expected);
    if (c.putBack > 0) {
      EXPECT_EQ(textOf(dir.file("a.fit")), "user's a.fit");
    }
    if (c.blocked > 0) {
      EXPECT_EQ(tidied.blocked[0].second, dir.file("a.fit"));
      EXPECT_EQ(textOf(tidied.blocked[0].first), "user's a.fit");
    }
  }
}

// A set-aside file goes back to its name, never over a file that came there;
// the clean-up of a folder leaves the files of this running process alone.
TEST(Temporaries, PutBackNeverReplacesAFileThatCameMeanwhile) {
  fittest::TempDir dir;
  ASSERT_TRUE(fittest::writeBytes(dir.file("a.fit"), bytesOf("old")));
  fit::host::SetAsideFile moved;
  ASSERT_TRUE(fit::host::setAside(dir.file("a.fit"), kMark, &moved));
  EXPECT_FALSE(fs::exists(dir.file("a.fit")));
  ASSERT_TRUE(fittest::writeBytes(dir.file("a.fit"), bytesOf("new")));
  EXPECT_FALSE(fit::host::putBack(moved));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(textOf(dir.file("a.fit")), "new");
  EXPECT_EQ(textOf(moved.aside), "old");
  fs::remove(dir.file("a.fit"));
  moved.lock = -1;
  EXPECT_TRUE(fit::host::putBack(moved));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.fit"});
  EXPECT_EQ(textOf(dir.file("a.fit")), "old");
}

}  // namespace

// Only a file or a link is set aside: a folder would take its contents along,
// and no removal of a set-aside file could ever take it.
TEST(Temporaries, AFolderIsNeverSetAside) {
  fittest::TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.file("a.fit")));
  ASSERT_TRUE(fittest::writeBytes(dir.file("a.fit/inside.txt"), bytesOf("the user's own")));
  fit::host::SetAsideFile moved;
  EXPECT_FALSE(fit::host::setAside(dir.file("a.fit"), kMark, &moved));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.fit"});
  EXPECT_EQ(textOf(dir.file("a.fit/inside.txt")), "the user's own");
}
