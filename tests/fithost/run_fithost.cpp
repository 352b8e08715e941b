#include "run_fithost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/fit_writer.h"

namespace fithost_test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Waits for pid, killing it after a minute so that a hang fails the test.
int waitWithDeadline(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

}  // namespace

// Whether fithost, its plug-in and their libraries can be run by uid 65534: a
// build under a folder only root may enter (mktemp -d makes one) cannot.
bool nobodyRunsFithost() {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(kSetpriv, kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", FITHOST_BINARY,
          "--version", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool canRunAsNobody() {
  if (geteuid() != 0) return true;
  static const bool can = access(kSetpriv, X_OK) == 0 && nobodyRunsFithost();
  return can;
}

std::string slurp(const std::string& path) {
  const std::vector<uint8_t> bytes = fittest::readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

RunResult runFithost(const std::vector<std::string>& args, const RunControl& control) {
  fittest::TempDir dir;
  const std::string outPath = dir.file("out"), errPath = dir.file("err");
  std::vector<std::string> command;
  if (control.asNobody && geteuid() == 0)
    command = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  command.push_back(FITHOST_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    unsetenv("VORKA_FIT_USE_THREADS");
    if (control.inChild) control.inChild();
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (control.whileRunning) control.whileRunning(pid);
  const int status = waitWithDeadline(pid);
  RunResult r;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

std::string describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + ", signal " + std::to_string(r.signal) +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

namespace {

// How many descriptors of process child are open on path.
int openCount(pid_t child, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
    std::error_code gone;
    if (fs::read_symlink(fd.path(), gone) == path) ++count;
  }
  return count;
}

}  // namespace

void waitUntilOpen(pid_t child, const std::string& path) {
  const std::filesystem::path wanted = std::filesystem::canonical(path);
  // Open, and no further opens for 40 ms: a host that opens the file once per
  // layer has then opened them all.
  int seen = 0;
  int steady = 0;
  for (int i = 0; i < 10000 && !(seen > 0 && steady >= 40); ++i) {
    const int now = openCount(child, wanted);
    steady = now == seen ? steady + 1 : 0;
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RunControl shrinkDuringSlowRead(const std::string& path, int64_t size, int readDelayMicros) {
  RunControl control;
  const std::string delay = std::to_string(readDelayMicros);
  control.inChild = [delay] { setenv("FIT_PLATFORM_READ_DELAY_US", delay.c_str(), 1); };
  control.whileRunning = [path, size](pid_t child) {
    // Once the plug-in holds the file open, fithost's own checks are done and
    // the slow reads have begun.
    waitUntilOpen(child, path);
    if (::truncate(path.c_str(), size) != 0) std::perror("truncate");
  };
  return control;
}

bool gdalReadsFit() {
#ifdef FITHOST_GDAL_DRIVER_DIR
  return std::system("command -v gdalinfo > /dev/null 2>&1") == 0;
#else
  return false;
#endif
}

std::string gdalInfoJson(const std::string& path) {
  std::string command = "GDAL_SKIP=FIT ";
#ifdef FITHOST_GDAL_DRIVER_DIR
  command += "GDAL_DRIVER_PATH='" FITHOST_GDAL_DRIVER_DIR "' ";
#endif
  command += "gdalinfo -json '" + path + "' 2> /dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  return pclose(pipe) == 0 ? text : "";
}

std::vector<std::string> checksumsOf(const std::string& out) {
  std::vector<std::string> sums;
  for (size_t at = 0; (at = out.find("layer ", at)) != std::string::npos;) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    sums.push_back(line.substr(line.rfind(' ') + 1));
    at = end;
  }
  return sums;
}

}  // namespace fithost_test
