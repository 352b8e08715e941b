// Rewriting the tiles of a FIT file in place: the range of its samples kept
// while tiles are replaced, and the range of every tile it holds, for when a
// replacement may have taken away the only sample at an extreme.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "format/layout.h"
#include "format/tile_encode.h"

namespace fit {

// The range of a file's samples while its tiles are rewritten: exact as long
// as no rewrite takes away a sample at an extreme that the new samples do
// not reach again, and a bound that holds every sample after any rewrite.
class RangeKeeper {
 public:
  // The range of the file's samples before the first rewrite.
  explicit RangeKeeper(const SampleRange& start) : range_(start) {}
  // Samples of range before were replaced by samples of range after.
  void replaced(const SampleRange& before, const SampleRange& after);
  // Samples whose range is unknown were replaced by samples of range after.
  void replacedUnknown(const SampleRange& after);
  // Samples of range after were added where the file held none.
  void added(const SampleRange& after) { range_.merge(after); }
  // True while range() is the range of the file's samples.
  bool exact() const { return exact_; }
  // The range of the file's samples, or a range holding them all.
  const SampleRange& range() const { return range_; }
  // Makes range the exact range, as a scan of the file found it.
  void rescanned(const SampleRange& range);

 private:
  SampleRange range_;
  bool exact_ = true;
};

// Reads count bytes of a file at an offset into bytes; false when it cannot.
using ByteSource = std::function<bool(int64_t offset, std::span<uint8_t> bytes)>;

// The range of the image's samples in the first tilesPresent stored tiles of
// a file of the layout, read one stored tile at a time into tile, which holds
// storedTileBytes(layout) bytes. False when a read fails.
bool heldSamplesRange(const FitLayout& layout, int32_t tilesPresent, const ByteSource& read,
                      std::span<uint8_t> tile, SampleRange* range);

}  // namespace fit
