#include "base/progress.h"

#include <unistd.h>

#include <cstdio>

namespace fithost {
namespace {

// Work that ends sooner than this shows no bar at all.
constexpr auto kShowAfter = std::chrono::milliseconds(400);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 40;

}  // namespace

Progress::Progress(std::string label, int64_t total, bool quiet)
    : label_(std::move(label)),
      total_(total),
      enabled_(!quiet && total > 0 && isatty(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::advance(int64_t n) {
  const int64_t done = done_.fetch_add(n, std::memory_order_relaxed) + n;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < kShowAfter) return;
  std::unique_lock lock(drawLock_, std::try_to_lock);
  if (!lock || now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  draw(done);
}

void Progress::draw(int64_t done) {
  if (done > total_) done = total_;
  const int filled = static_cast<int>(done * kBarWidth / total_);
  const int percent = static_cast<int>(done * 100 / total_);
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled,
               "========================================", kBarWidth - filled, "", percent);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::finish() {
  std::lock_guard lock(drawLock_);
  if (!drawn_) return;
  // Clear the line so that the next message starts clean.
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(label_.size()) + kBarWidth + 8, "");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace fithost
