// The writer of a dataset's pixels into its FIT file, in place: each block
// written goes into its stored tile at the offset the format gives it, with
// the other bands' samples of a BIP or BIL tile kept, tiles past the end of
// the file added with zeros between, and the header's range made that of the
// samples in the file when the dataset closes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "format/rewrite.h"
#include "reading/dataset.h"
#include "writing/beside_file.h"
#include "writing/vsi_output.h"

namespace fitgdal {

class TileStore final : public PixelWriter {
 public:
  // Writes into the file of dataset through descriptor, which it closes,
  // starting from the range of the file's samples. created is the new file
  // that the close puts at its path, or null for a file opened for update.
  TileStore(FitDataset& dataset, int descriptor, const fit::SampleRange& start,
            std::unique_ptr<BesideFile> created);
  ~TileStore() override;
  TileStore(const TileStore&) = delete;
  TileStore& operator=(const TileStore&) = delete;

  // The sidecars of the file the new one replaces, removed once it is in place.
  void replacesSidecars(std::vector<std::string> sidecars) { sidecars_ = std::move(sidecars); }
  // Where a new file written on the local disk goes at the close instead of
  // its own target: a path of another file system, sent as one stream.
  void sendsTo(std::unique_ptr<CopyOutput> output) { output_ = std::move(output); }

  CPLErr writeBlock(FitRasterBand& band, int x, int y, const void* image) override;
  CPLErr close() override;

 private:
  // One channel of the stored tile being written, from a block.
  struct Part {
    int32_t channel;
    const void* samples;
    GDALRasterBlock* block;  // a cached block written with it, locked; null for the one asked
  };
  // The dirty blocks of the other bands that share stored tile (x, y), locked.
  void gatherSharing(const FitRasterBand& band, int x, int y, std::vector<Part>* parts);
  // Writes parts into stored tile (r, c); false after a CPLError.
  bool writeTile(int32_t r, int32_t c, const std::vector<Part>& parts);
  // Makes the file end where its tiles held end, so that tiles added past a
  // cut-off last tile start from zeros; false with errno set.
  bool cutAtHeldTiles();
  // Reads or writes the stored tile buffer at offset; false with errno set.
  bool readTileAt(int64_t offset);
  bool writeTileAt(int64_t offset);
  // Puts the range of the file's samples into the header; false after a CPLError.
  bool writeRange();
  // Puts the complete new file at its path; false with errno set.
  bool putInPlace();
  // Fails with a CPLError naming the file and errno.
  bool failed(const char* what);

  FitDataset& dataset_;
  int fd_;
  fit::FitLayout layout_;
  fit::TileCount tiles_;
  fit::RangeKeeper keeper_;
  std::unique_ptr<BesideFile> created_;
  std::vector<std::string> sidecars_;
  std::unique_ptr<CopyOutput> output_;
  std::vector<uint8_t> tile_;    // one stored tile, the only one the writer holds
  std::vector<uint8_t> planes_;  // the blocks of every band of one tile, band after band
  bool wrote_ = false;
  bool broken_ = false;  // a write failed: a new file is not put at its path
};

}  // namespace fitgdal
