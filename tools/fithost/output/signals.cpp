#include "output/signals.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "common/temporaries.h"
#include "kCommon/kCommon_control.h"

namespace fithost {
namespace {

// What the handlers read: plain buffers written before a handler can need them.
char temporaryPath[PATH_MAX];
char recordPath[PATH_MAX];  // the temporary's owner record
volatile sig_atomic_t haveTemporary = 0;

void removeTemporary() {
  if (!haveTemporary) return;
  unlink(temporaryPath);
  unlink(recordPath);
}

void onTerminate(int signal) {
  removeTemporary();
  _exit(128 + signal);
}

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void installSignalHandlers() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) handle(signal, onTerminate);
  handle(SIGXFSZ, SIG_IGN);
  // Installed last, so that a SIGBUS outside the plug-in's views goes on to
  // the handler above.
  kfio_MmapGuardInstall();
}

void setTemporaryOutput(const std::string& path) {
  haveTemporary = 0;
  const std::string record = path + std::string(fit::host::kOwnerSuffix);
  if (path.empty() || record.size() >= sizeof recordPath) return;
  std::memcpy(temporaryPath, path.c_str(), path.size() + 1);
  std::memcpy(recordPath, record.c_str(), record.size() + 1);
  haveTemporary = 1;
}

}  // namespace fithost
