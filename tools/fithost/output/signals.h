// Signals during a run. The handlers remove the temporary output fithost is
// writing, if any, and end the run; they call only write, unlink and _exit.
#pragma once

#include <string>

namespace fithost {

// SIGINT, SIGTERM and SIGHUP remove the temporary output and exit 128 + the
// signal. SIGXFSZ is ignored, so that a write past the file-size limit fails
// with EFBIG and is reported instead of killing the process. The platform's
// guard of mapped files turns a file that shrinks under a mapped read into a
// failed read; any other SIGBUS removes the temporary output and exits 135.
void installSignalHandlers();

// Names the temporary file the handlers remove, with its owner record; empty: none.
void setTemporaryOutput(const std::string& path);

}  // namespace fithost
