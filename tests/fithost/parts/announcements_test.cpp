// What a tile-row reader announces to the read-ahead worker, seen through a
// plug-in that records the calls: every held tile after the first is
// announced before its read, at most a tile row ahead, in batches; a tile the
// file lacks is never announced; and whatever was announced is read or
// withdrawn exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "input/file_layout.h"
#include "input/tile_rows.h"
#include "support/fit_writer.h"

namespace {

using fittest::FitSpec;
using Tile = std::pair<int32_t, int32_t>;

struct Call {
  char kind;  // 'I' announce, 'R' read, 'C' cancel
  Tile tile;
};

// The calls the reader made, and the tile whose read fails (none by default).
std::vector<Call> gCalls;
Tile gFailing{-1, -1};
std::vector<uint8_t> gSink;

fithost::FitPlugin recordingPlugin() {
  fithost::FitPlugin p;
  p.LayerRasterReadInitiate = [](FitLayer*, int32_t r, int32_t c) {
    gCalls.push_back({'I', {r, c}});
  };
  p.LayerRasterReadCancel = [](FitLayer*, int32_t r, int32_t c) {
    gCalls.push_back({'C', {r, c}});
  };
  p.LayerRasterRead = [](FitLayer*, int32_t r, int32_t c, void**) {
    gCalls.push_back({'R', {r, c}});
    return Tile{r, c} == gFailing ? -1 : 0;
  };
  return p;
}

FitSpec shape(int interleave, int channels, int model, int width, int height, int64_t present) {
  FitSpec s;
  s.interleave = interleave;
  s.channels = channels;
  s.colourModel = model;
  s.width = width;
  s.height = height;
  s.tilesPresent = present;
  return s;
}

struct Case {
  const char* label{};
  FitSpec fitSpec;  // tiles of 8 x 8
  int32_t layer{};  // the layer read, its stored channel
  // Tiles of the layer the file holds, in reading order from the first.
  int64_t held{};
};

// 5 x 4 tiles (the last column and row cropped) unless said otherwise.
const Case kCases[] = {
    // 5 x 5 tiles: the grid ends between two batches.
    {"every tile held", shape(fittest::kBsq, 1, 2, 40, 33, -1), 0, 25},
    {"header only", shape(fittest::kBsq, 1, 2, 40, 29, 0), 0, 0},
    {"BSQ, the second channel's last 13 missing", shape(fittest::kBsq, 2, 11, 40, 29, 27), 1, 7},
    {"BSQ, the first channel whole", shape(fittest::kBsq, 2, 11, 40, 29, 27), 0, 20},
    {"BIP cut in the middle of a tile row", shape(fittest::kBip, 2, 11, 40, 29, 9), 1, 9},
    // Every HSV layer decodes from all three channels, the last of them short.
    {"HSV, the value channel short", shape(fittest::kBsq, 3, 6, 40, 29, 46), 0, 6},
    {"one tile across", shape(fittest::kBsq, 1, 2, 8, 40, -1), 0, 5},
    {"one tile row", shape(fittest::kBsq, 1, 2, 200, 8, 17), 0, 17},
};

// Replays calls: every announcement is of a held tile not already
// outstanding, no more than a tile row is outstanding, every read and cancel
// ends one outstanding announcement or (reads only) finds none, and nothing is
// outstanding at the end. Returns the number of runs of announcements.
int checkCalls(const Case& c, int64_t across) {
  std::set<Tile> outstanding;
  int runs = 0;
  char last = 0;
  for (const Call& call : gCalls) {
    const int64_t index = call.tile.first * across + call.tile.second;
    if (call.kind == 'I') {
      EXPECT_LT(index, c.held) << "announced a missing tile " << index;
      EXPECT_TRUE(outstanding.insert(call.tile).second) << "announced twice " << index;
      EXPECT_LE(static_cast<int64_t>(outstanding.size()), across) << "more than a row ahead";
      if (last != 'I') ++runs;
    } else if (call.kind == 'C') {
      EXPECT_EQ(outstanding.erase(call.tile), 1u) << "withdrew what was not announced " << index;
    } else {
      outstanding.erase(call.tile);
    }
    last = call.kind;
  }
  EXPECT_TRUE(outstanding.empty()) << outstanding.size() << " announcements left behind";
  return runs;
}

// Writes the file of case c and reads its layout back into layout.
void writeCase(const fittest::TempDir& dir, const Case& c, fithost::FileLayout* layout) {
  const std::string path = dir.file("in.fit");
  ASSERT_TRUE(fittest::writeFit(path, fittest::makeImage(c.fitSpec)));
  *layout = fithost::fileLayoutOf(path);
}

// The layer's geometry as the plug-in reports it: u8 in tiles of 8 x 8.
fithost::LayerGeometry geometryOf(const Case& c) {
  return {1, c.fitSpec.width, c.fitSpec.height, 8, 8};
}

TEST(Announcements, HeldTilesGoOutAheadInBatchesAndAreReadOrWithdrawnOnce) {
  fittest::TempDir dir;
  const fithost::FitPlugin plugin = recordingPlugin();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    fithost::FileLayout layout{};
    ASSERT_NO_FATAL_FAILURE(writeCase(dir, c, &layout));
    const fithost::LayerGeometry g = geometryOf(c);
    const int64_t across = g.tilesAcross();
    const int64_t tiles = across * g.tilesDown();
    gCalls.clear();
    gFailing = {-1, -1};
    {
      fithost::TileRowReader reader(plugin, nullptr, g, 1, true, {&layout, c.layer});
      ASSERT_TRUE(reader.start(nullptr));
      for (int64_t r = 0; r < g.tilesDown(); ++r) ASSERT_TRUE(reader.readTiles(r, nullptr));
    }
    const int runs = checkCalls(c, across);
    // Each held tile after the first was announced before it was read.
    std::set<Tile> announced;
    for (const Call& call : gCalls) {
      const int64_t index = call.tile.first * across + call.tile.second;
      if (call.kind == 'I') announced.insert(call.tile);
      if (call.kind == 'R' && index > 0 && index < c.held) {
        EXPECT_TRUE(announced.count(call.tile)) << "read unannounced " << index;
      }
    }
    EXPECT_EQ(static_cast<int64_t>(announced.size()), std::max<int64_t>(c.held - 1, 0));
    // Half a row at a time, one more run at the grid's end.
    const int64_t batch = std::max<int64_t>(1, across / 2);
    EXPECT_LE(runs, (tiles + batch - 1) / batch + 1);
  }
}

// A read that fails, and rows taken out of order (a picture drawn bottom
// up), withdraw what was announced beyond them, and only that.
TEST(Announcements, AFailureOrARowOutOfOrderWithdrawsWhatWasAnnounced) {
  fittest::TempDir dir;
  const fithost::FitPlugin plugin = recordingPlugin();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    fithost::FileLayout layout{};
    ASSERT_NO_FATAL_FAILURE(writeCase(dir, c, &layout));
    const fithost::LayerGeometry g = geometryOf(c);
    const int64_t across = g.tilesAcross();
    const int64_t down = g.tilesDown();
    for (const bool failing : {true, false}) {
      gCalls.clear();
      // The tile in the middle of the grid fails; or the rows come last first.
      gFailing = failing ? Tile{static_cast<int32_t>(down / 2), static_cast<int32_t>(across / 2)}
                         : Tile{-1, -1};
      fithost::TileRowReader reader(plugin, nullptr, g, 1, true, {&layout, c.layer});
      ASSERT_TRUE(reader.start(nullptr));
      bool ok = true;
      for (int64_t i = 0; i < down && ok; ++i)
        ok = reader.readTiles(failing ? i : down - 1 - i, nullptr);
      EXPECT_EQ(ok, !failing);
      if (failing) {
        EXPECT_EQ(reader.failedRow(), gFailing.first);
        EXPECT_EQ(reader.failedColumn(), gFailing.second);
        // A failure withdraws at once, not only when the reader ends.
        const auto failed = std::find_if(gCalls.begin(), gCalls.end(), [](const Call& call) {
          return call.kind == 'R' && call.tile == gFailing;
        });
        EXPECT_TRUE(
            std::none_of(failed, gCalls.end(), [](const Call& call) { return call.kind == 'I'; }));
      } else {
        reader.withdraw();
      }
      checkCalls(c, across);
    }
  }
}

}  // namespace
