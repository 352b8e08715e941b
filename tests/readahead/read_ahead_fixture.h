// Shared helpers of the read-ahead tests: FIT fixtures, the switch, reference
// tiles read with the switch off, and bounded waits on the worker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fitFormat.h"
#include "io/fit_file.h"
#include "kCommon/kCommon_control.h"
#include "kthrlib/kthrlib_control.h"
#include "layer/fit_layer.h"
#include "read/read_ahead.h"
#include "support/fit_writer.h"
#include "support/locks.h"

namespace ratest {

using Tile = std::vector<uint8_t>;

// Polls done() every millisecond for at most five seconds; true when it held.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every worker started so far has returned from its function.
inline bool workersEnded() {
  return waitUntil([] { return kthr_TestThreadsFinished() == kthr_TestThreadsCreated(); });
}

// An open file and one layer record per channel; closes at scope end.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : file_(fitFileOpen(path.c_str(), "r")) {
    if (!file_) return;
    for (int32_t k = 0; k < file_->channelCount; ++k)
      layers_.push_back(FitLayer{file_, k, nullptr});
  }
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  void close() {
    if (file_) fitFileClose(file_);
    file_ = nullptr;
  }
  FitFile* file() const { return file_; }
  fit::FitReadAhead* state() const { return file_->readAhead; }
  FitLayer* layer(int32_t k) { return &layers_[k]; }
  int32_t tileBytes() const { return file_->bytesPerSample * file_->tileWidth * file_->tileHeight; }
  // Reads tile (r, c) of layer k through the export; *result gets its result.
  Tile read(int32_t k, int32_t r, int32_t c, int* result) {
    Tile tile(tileBytes(), 0xA5);
    void* destination = tile.data();
    *result = fitLayerRasterRead(layer(k), r, c, &destination);
    return tile;
  }

 private:
  FitFile* file_;
  std::vector<FitLayer> layers_;
};

// Every tile of every channel of the file at path, read with the switch off;
// indexed (k * tilesDown + r) * tilesAcross + c.
inline std::vector<Tile> referenceTiles(const std::string& path) {
  const int32_t saved = fit::gReadAheadSwitch.exchange(0);
  std::vector<Tile> tiles;
  {
    OpenFile open(path);
    EXPECT_NE(open.file(), nullptr);
    if (open.file()) {
      EXPECT_EQ(open.state(), nullptr);
      const FitFile* f = open.file();
      for (int32_t k = 0; k < f->channelCount; ++k) {
        for (int32_t r = 0; r < f->tilesDown; ++r) {
          for (int32_t c = 0; c < f->tilesAcross; ++c) {
            int result = -1;
            tiles.push_back(open.read(k, r, c, &result));
            EXPECT_EQ(result, 0) << "reference read " << k << " " << r << " " << c;
          }
        }
      }
    }
  }
  fit::gReadAheadSwitch.store(saved);
  return tiles;
}

// The number of requests in the file's list, counted under the list lock.
inline int requestCount(fit::FitReadAhead* state) {
  fit::MutexGuard hold(&state->listLock);
  int count = 0;
  for (auto* request = state->list ? state->list->head : nullptr; request;
       request = request->next) {
    ++count;
  }
  return count;
}

// The state of the request for (k, r, c), 0 when there is none. Looked at
// under the list lock and the request lock, as a read does.
inline int32_t requestState(fit::FitReadAhead* state, int32_t k, int32_t r, int32_t c) {
  fit::MutexGuard hold(&state->listLock);
  if (!state->list) return 0;
  fit::FitReadRequest* request = fit::requestFind(state->list, k, r, c);
  if (!request) return 0;
  fit::MutexGuard requestHold(&request->lock);
  return request->state;
}

// The same, under the list lock only: for watching the worker take a request
// while the test holds the decode lock (the worker then holds the request lock).
inline int32_t requestStateListed(fit::FitReadAhead* state, int32_t k, int32_t r, int32_t c) {
  fit::MutexGuard hold(&state->listLock);
  fit::FitReadRequest* request = state->list ? fit::requestFind(state->list, k, r, c) : nullptr;
  return request ? request->state : 0;
}

// Sets the switch, restores every host fault control, and keeps a scratch folder.
class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fit::gReadAheadSwitch.store(1);
    kthr_TestFailThreadCreate(0);
    kfio_TestReset();
    kpmg_TestClearPreferences();
  }
  void TearDown() override {
    kthr_TestFailThreadCreate(0);
    kfio_TestReset();
    kmsc_TestFailAllocation(0);
    kmsc_TestSetAllocationLimit(0);
    kpmg_TestClearPreferences();
    fit::gReadAheadSwitch.store(1);
  }
  // Writes a fixture file named name and returns its path.
  std::string fixture(const std::string& name, const fittest::FitSpec& fitSpec) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(fittest::writeFit(path, fittest::makeImage(fitSpec)));
    return path;
  }
  fittest::TempDir dir_;
};

}  // namespace ratest
