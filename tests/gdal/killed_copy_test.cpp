// gdal_translate killed in the middle of a copy over an existing FIT file:
// the file and its sidecar are set aside under hidden names, and the next use
// of the driver in that folder puts them back, byte for byte. A copy past the
// file-size limit fails instead of dying, and puts them back itself. Later
// copies into the folder never remove a file of the user's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gdal_support.h"

namespace {

namespace fs = std::filesystem;
using fitgdaltest::Dataset;

const std::string kSample = std::string(FIT_SOURCE_DIR) + "/samples/u16_bsq.fit";

std::map<std::string, std::vector<uint8_t>> contentsOf(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out[entry.path().filename().string()] = fittest::readBytes(entry.path().string());
  return out;
}

// The bytes of the driver's temporary for keep.fit, the copy's output: of the
// two hidden files of that naming, the one its owner record calls a temporary
// (the other is the old file, set aside).
uintmax_t temporaryBytes(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    if (!name.starts_with(".keep.fit.libfit-") || name.size() != 23) continue;
    const std::vector<uint8_t> record = fittest::readBytes(entry.path().string() + ".owner");
    if (std::string(record.begin(), record.end()).find("\nkind temporary\n") == std::string::npos)
      continue;
    if (const uintmax_t bytes = entry.file_size(ec); !ec && bytes > 0) return bytes;
  }
  return 0;
}

// Runs gdal_translate from source to target in a child with SIGINT as by
// default and a read delay that keeps it copying; the signal sent is sent
// once its temporary holds bytes (0: none). Its wait status.
int translate(const std::string& source, const std::string& target, int sent, rlim_t sizeLimit) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    setenv("FIT_PLATFORM_READ_DELAY_US", sent ? "20000" : "0", 1);
    const rlimit limit{sizeLimit, sizeLimit};
    if (sizeLimit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &limit);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    execl(GDAL_TRANSLATE, GDAL_TRANSLATE, "-q", "-of", "LIBFIT", "-co", "BLOCKYSIZE=64",
          source.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (sent) {
    const std::string dir = fs::path(target).parent_path();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (temporaryBytes(dir) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pid, sent);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Runs a command; its standard output and error.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  if (pipe) pclose(pipe);
  return out;
}

TEST(KilledCopy, TheOriginalIsBackAfterTheNextUseAndNothingOfTheUsersGoes) {
  fittest::TempDir sources;
  const std::string big = sources.file("big.fit");
  {
    Dataset mem(GDALCreate(GDALGetDriverByName("MEM"), "", 1024, 1024, 3, GDT_Byte, nullptr));
    for (int b = 1; b <= 3; ++b) GDALFillRaster(GDALGetRasterBand(mem.get(), b), b, 0);
    ASSERT_TRUE(Dataset(GDALCreateCopy(GDALGetDriverByName("LIBFIT"), big.c_str(), mem.get(), FALSE,
                                       nullptr, nullptr, nullptr)));
  }
  for (const int signal : {SIGKILL, SIGINT, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(signal));
    fittest::TempDir dir;
    const std::string keep = dir.file("keep.fit");
    ASSERT_TRUE(fittest::writeBytes(keep, fittest::readBytes(kSample)));
    const std::string xml = "<PAMDataset><Metadata><MDI key=\"K\">v</MDI></Metadata></PAMDataset>";
    ASSERT_TRUE(fittest::writeBytes(keep + ".aux.xml", {xml.begin(), xml.end()}));
    for (const char* name : {".notes.libfit-backup", ".x.fit.libfit-AbC123"})
      ASSERT_TRUE(fittest::writeBytes(dir.file(name), {'u', 's', 'e', 'r'}));
    const auto before = contentsOf(dir.path());

    const int status = signal == SIGXFSZ ? translate(big, keep, 0, rlim_t{200} * 1024)
                                         : translate(big, keep, signal, RLIM_INFINITY);
    if (signal == SIGXFSZ) {
      // Failed, not killed, and the file put back by the copy itself.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_TRUE(contentsOf(dir.path()) == before);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_FALSE(fs::exists(keep)) << "set aside while the copy ran";
      const std::string said = run(std::string(GDALINFO) + " '" + keep + "'");
      EXPECT_NE(said.find("back under its name " + keep + ":"), std::string::npos) << said;
      EXPECT_NE(said.find("Driver: LIBFIT"), std::string::npos) << said;
      EXPECT_TRUE(contentsOf(dir.path()) == before) << said;
    }
    const std::string later = run(std::string(GDAL_TRANSLATE) + " -q -of LIBFIT '" + kSample +
                                  "' '" + dir.file("later.fit") + "'");
    auto after = contentsOf(dir.path());
    EXPECT_EQ(after.erase("later.fit"), 1u) << later;
    after.erase("later.fit.aux.xml");
    EXPECT_TRUE(after == before) << later;
  }
}

}  // namespace
