// Bounded waits on what the plug-in does in the background.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "kthrlib/kthrlib_control.h"

namespace fittest {

// Polls done() every millisecond for at most five seconds; true when it held.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every read-ahead worker started so far has returned from its function.
inline bool workersFinished() {
  return waitUntil([] { return kthr_TestThreadsFinished() == kthr_TestThreadsCreated(); });
}

}  // namespace fittest
