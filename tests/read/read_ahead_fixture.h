// Shared helpers of the read-ahead tests: FIT fixtures, the switch, reference
// tiles read with the switch off, and looks at the request list. Files are
// opened with fittest::OpenFit; waits on the worker are in support/waits.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "kthrlib/kthrlib_control.h"
#include "read/read_ahead.h"
#include "support/fit_writer.h"
#include "support/locks.h"
#include "support/open_fit.h"
#include "support/waits.h"

namespace ratest {

using Tile = std::vector<uint8_t>;

// Every tile of every channel of the file at path, read with the switch off;
// indexed (k * tilesDown + r) * tilesAcross + c.
inline std::vector<Tile> referenceTiles(const std::string& path) {
  const int32_t saved = fit::gReadAheadSwitch.exchange(0);
  std::vector<Tile> tiles;
  {
    fittest::OpenFit open(path);
    EXPECT_EQ(open.error(), nullptr);
    if (open.file()) {
      EXPECT_EQ(open.readAhead(), nullptr);
      const FitFile* f = open.file();
      for (int32_t k = 0; k < f->channelCount; ++k) {
        for (int32_t r = 0; r < f->tilesDown; ++r) {
          for (int32_t c = 0; c < f->tilesAcross; ++c) {
            Tile tile;
            EXPECT_EQ(open.read(k, r, c, tile), 0)
                << "reference read " << k << " " << r << " " << c;
            tiles.push_back(std::move(tile));
          }
        }
      }
    }
  }
  fit::gReadAheadSwitch.store(saved);
  return tiles;
}

// The short name of an interleave code, for test names: "bip", "bil" or "bsq".
inline const char* layoutName(int32_t interleave) {
  return interleave == fittest::kBip ? "bip" : interleave == fittest::kBil ? "bil" : "bsq";
}

// Reads tile (r, c) of layer k of open through the export; *result gets its result.
inline Tile readTile(const fittest::OpenFit& open, int32_t k, int32_t r, int32_t c, int* result) {
  Tile tile;
  *result = open.read(k, r, c, tile);
  return tile;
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

// Sets the switch for the test and restores it after, restores every host
// fault control, and keeps a scratch folder.
class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fit::gReadAheadSwitch.exchange(1);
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
    fit::gReadAheadSwitch.store(saved_);
  }
  // Writes a fixture file named name and returns its path.
  std::string fixture(const std::string& name, const fittest::FitSpec& fitSpec) {
    std::string path = dir_.file(name);
    EXPECT_TRUE(fittest::writeFit(path, fittest::makeImage(fitSpec)));
    return path;
  }
  fittest::TempDir dir_;

 private:
  int32_t saved_ = 0;  // the switch before the test, restored after it
};

}  // namespace ratest
