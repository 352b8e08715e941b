// Signals during a run. The handlers remove the temporary output fithost is
// writing, if any, and end the run; they call only write, unlink and _exit.
#pragma once

#include <string>

namespace fithost {

// SIGINT, SIGTERM and SIGHUP remove the temporary output and exit 128 + the
// signal. SIGXFSZ is ignored, so that a write past the file-size limit fails
// with EFBIG and is reported instead of killing the process.
void installSignalHandlers();

// Names the temporary file the handlers remove; empty: none.
void setTemporaryOutput(const std::string& path);

// While it lives, a SIGBUS (a mapped file that shrank under a read) prints
// that path changed size while it was mapped, removes the temporary output
// and exits 1.
class MappedReadGuard {
 public:
  explicit MappedReadGuard(const std::string& path);
  ~MappedReadGuard();
  MappedReadGuard(const MappedReadGuard&) = delete;
  MappedReadGuard& operator=(const MappedReadGuard&) = delete;
};

}  // namespace fithost
