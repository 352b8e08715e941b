// Runs the built fithost as a child process, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fithost_test {

struct RunResult {
  int status = -1;  // exit status when the program exited
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// What a run may do besides running: in the child before exec (limits, the
// environment), and in the test while the child runs (signals, file changes).
struct RunControl {
  std::function<void()> inChild;
  std::function<void(pid_t)> whileRunning;
  bool asNobody = false;  // run as uid 65534 when the test runs as root
};

// Runs fithost with args, stdout and stderr captured, and the read-ahead
// variable out of the environment unless fithost sets it itself. A run that
// takes over a minute is killed (a hang shows as signal 9).
RunResult runFithost(const std::vector<std::string>& args, const RunControl& control = {});
// The result in words, for failure messages.
std::string describe(const RunResult& r);
// True when runs asNobody really drop root (or the test is not root); false
// when the test runs as root and no setpriv exists, or uid 65534 cannot run
// the built fithost (a build under a folder only root may enter).
bool canRunAsNobody();
// The file's bytes as a string (empty when missing).
std::string slurp(const std::string& path);
// Waits (up to ten seconds) until process child holds path open and has made
// no further opens of it for 40 ms.
void waitUntilOpen(pid_t child, const std::string& path);
// Truncates path to size while a run reads it slowly: every read of the child
// waits readDelayMicros, and the cut comes once the child holds the file open.
RunControl shrinkDuringSlowRead(const std::string& path, int64_t size, int readDelayMicros);
// What gdalinfo -json says of path, with GDAL's own FIT driver skipped and,
// when the build has one gdalinfo can load, our driver on its plugin path;
// empty when gdalinfo fails or is not installed.
std::string gdalInfoJson(const std::string& path);
// True when gdalinfoJson reads FIT files through our driver.
bool gdalReadsFit();
// The checksum words of `fithost read` output, from its "layer I NAME HASH" lines.
std::vector<std::string> checksumsOf(const std::string& out);

}  // namespace fithost_test
