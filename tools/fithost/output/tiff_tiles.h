// TIFF tiles compressed on several threads by libtiff's own codecs, each
// worker through a TIFF of one tile in memory, and handed back in the order
// they came, for the file's raw tile writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace fithost {

// What libtiff needs to encode one tile as the output file holds it.
struct TileFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t samples = 1;       // per pixel, interleaved
  uint16_t bits = 8;          // per sample
  uint16_t sampleFormat = 1;  // SAMPLEFORMAT_*
  uint16_t compression = 1;   // COMPRESSION_*, as the file's tag names it
};

// The bytes libtiff's codec makes of one whole tile (width x height pixels
// of format), as TIFFWriteEncodedTile would store them in a file (the codec
// may change tile's bytes); a Failure when libtiff refuses.
std::vector<uint8_t> encodeTile(const TileFormat& format, uint8_t* tile, size_t bytes);

// Compresses tiles on up to `workers` threads and passes each compressed
// tile to write, on the calling thread, in the order add took them. At most
// `ahead` tiles wait at once, so memory stays bounded.
class TileCompressors {
 public:
  using Write = std::function<void(uint32_t index, const std::vector<uint8_t>& bytes)>;
  TileCompressors(const TileFormat& format, size_t workers, size_t ahead, Write write);
  TileCompressors(const TileCompressors&) = delete;
  TileCompressors& operator=(const TileCompressors&) = delete;
  // Stops the workers; tiles not yet written are dropped.
  ~TileCompressors();
  // Queues tile number index for compression, first writing the oldest
  // when `ahead` wait already. A Failure of a compression or write so far.
  void add(uint32_t index, std::vector<uint8_t> tile);
  // Writes every tile still waiting, in order.
  void finish();

 private:
  struct Job {
    std::vector<uint8_t> tile;
    std::promise<std::vector<uint8_t>> done;
  };
  void work();
  void writeOldest();

  TileFormat format_;
  size_t ahead_;
  Write write_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;   // guarded by lock_
  bool stopping_ = false;  // guarded by lock_
  std::deque<std::pair<uint32_t, std::future<std::vector<uint8_t>>>> waiting_;
  std::vector<std::thread> threads_;
};

}  // namespace fithost
