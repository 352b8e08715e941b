#include "format/rewrite.h"

#include "format/geometry.h"

namespace fit {

void RangeKeeper::replaced(const SampleRange& before, const SampleRange& after) {
  if (!before.seen) return added(after);
  if (!range_.seen || before.minimum < range_.minimum || before.maximum > range_.maximum) {
    // Samples outside the range: it did not hold the file's samples.
    exact_ = false;
  } else {
    // An extreme the old samples held stays only when the new ones reach it.
    const bool lowKept =
        before.minimum > range_.minimum || (after.seen && after.minimum <= range_.minimum);
    const bool highKept =
        before.maximum < range_.maximum || (after.seen && after.maximum >= range_.maximum);
    exact_ = exact_ && lowKept && highKept;
  }
  range_.merge(after);
}

void RangeKeeper::replacedUnknown(const SampleRange& after) {
  exact_ = false;
  range_.merge(after);
}

void RangeKeeper::rescanned(const SampleRange& range) {
  range_ = range;
  exact_ = true;
}

bool heldSamplesRange(const FitLayout& layout, int32_t tilesPresent, const ByteSource& read,
                      std::span<uint8_t> tile, SampleRange* range) {
  if (static_cast<int64_t>(tile.size()) != storedTileBytes(layout)) return false;
  for (int64_t n = 0; n < tilesPresent; ++n) {
    int32_t k = 0, r = 0, c = 0;
    if (!storedTileOf(layout, n, &k, &r, &c)) continue;
    if (!read(tileOffset(layout, n), tile)) return false;
    range->merge(storedTileRange(layout, r, c, kAllChannels, tile));
  }
  return true;
}

}  // namespace fit
