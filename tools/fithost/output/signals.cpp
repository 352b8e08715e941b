#include "output/signals.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace fithost {
namespace {

// What the handlers read: plain buffers written before a handler can need them.
char temporaryPath[PATH_MAX];
volatile sig_atomic_t haveTemporary = 0;
char busMessage[PATH_MAX + 256];
size_t busMessageLength = 0;

void removeTemporary() {
  if (haveTemporary) unlink(temporaryPath);
}

void onTerminate(int signal) {
  removeTemporary();
  _exit(128 + signal);
}

void onBus(int) {
  ssize_t ignored = write(STDERR_FILENO, busMessage, busMessageLength);
  (void)ignored;
  removeTemporary();
  _exit(1);
}

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void installSignalHandlers() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) handle(signal, onTerminate);
  handle(SIGXFSZ, SIG_IGN);
}

void setTemporaryOutput(const std::string& path) {
  haveTemporary = 0;
  if (path.empty() || path.size() >= sizeof temporaryPath) return;
  std::memcpy(temporaryPath, path.c_str(), path.size() + 1);
  haveTemporary = 1;
}

MappedReadGuard::MappedReadGuard(const std::string& path) {
  const std::string text = "fithost: " + path.substr(0, PATH_MAX) +
                           " changed size while it was mapped; read it again without --memmap\n";
  busMessageLength = std::min(text.size(), sizeof busMessage);
  std::memcpy(busMessage, text.data(), busMessageLength);
  handle(SIGBUS, onBus);
}

MappedReadGuard::~MappedReadGuard() { handle(SIGBUS, SIG_DFL); }

}  // namespace fithost
