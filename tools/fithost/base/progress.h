// A progress bar on stderr for long work, shown only when stderr is a
// terminal; stdout is never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace fithost {

class Progress {
 public:
  // A bar labelled label counting to total; off when quiet or stderr is no terminal.
  Progress(std::string label, int64_t total, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Counts n more units done; safe from several threads.
  void advance(int64_t n = 1);
  // Removes the bar from the terminal.
  void finish();

 private:
  void draw(int64_t done);

  std::string label_;
  int64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::atomic<int64_t> done_{0};
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  std::mutex drawLock_;
};

}  // namespace fithost
