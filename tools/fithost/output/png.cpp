#include "output/png.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "output/output_file.h"

namespace fithost {
namespace {

// zlib level 1: a quick-look favours speed. Level 2 made the scaled surface
// 6 % and a photograph 1 % smaller (bench/README.md).
constexpr int kZlibLevel = 1;
// Lines are filtered and deflated in strips of about this many bytes, each
// strip by a thread of its own: deflate is most of a PNG's cost. Strips of
// 512 KiB keep the threads busy to the end and cost under 0.1 % in size.
constexpr int64_t kStripBytes = int64_t{1} << 19;
// The largest PNG dimension.
constexpr int64_t kPngMaxSide = 0x7fffffff;

// A FILE open for writing, closed at scope end unless finish takes it.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using OutFile = std::unique_ptr<FILE, FileCloser>;

// Opens path for writing; the write failure naming name (and errno's reason)
// when it cannot.
OutFile openOutFile(const std::string& path, const std::string& name) {
  errno = 0;
  const int fd = openForWriting(path);
  OutFile out(fd < 0 ? nullptr : fdopen(fd, "wb"));
  if (!out) {
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    throw writeFailure(name);
  }
  return out;
}

void putBigEndian(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

int colourTypeOf(const PngShape& s) {
  if (s.samples <= 2) return s.alpha ? 4 : 0;  // grey, grey and alpha
  return s.alpha ? 6 : 2;                      // RGB and alpha, RGB
}

// Paeth's predictor: of left a, up b and up-left c, the one nearest
// a + b - c, written without branches so that the line loop vectorises.
inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int nearer = pb <= pc ? b : c;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : nearer);
}

// Line y filtered by Paeth into to (its filter byte first), up the line above.
void paethLine(const uint8_t* line, const uint8_t* up, int64_t lineBytes, int pixelBytes,
               uint8_t* to) {
  to[0] = 4;
  const int64_t first = std::min<int64_t>(pixelBytes, lineBytes);
  for (int64_t i = 0; i < first; ++i) to[i + 1] = static_cast<uint8_t>(line[i] - up[i]);
  for (int64_t i = first; i < lineBytes; ++i)
    to[i + 1] =
        static_cast<uint8_t>(line[i] - paeth(line[i - pixelBytes], up[i], up[i - pixelBytes]));
}

// What a strip's thread hands back: its deflated bytes (ending byte-aligned,
// so the strips join into one stream), and the Adler-32 of what it deflated.
struct DeflatedStrip {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  uLong adler = 0;
  int64_t length = 0;
};

// Filters each line of the strip by Paeth against the line above (previous,
// zeros above the first line of the image), then deflates the filtered
// lines as a raw deflate run ending in a sync flush.
DeflatedStrip deflateStrip(std::vector<uint8_t> lines, std::vector<uint8_t> previous,
                           int64_t lineBytes, int pixelBytes) {
  const int64_t rows = static_cast<int64_t>(lines.size()) / lineBytes;
  const auto filteredBytes = static_cast<size_t>(rows * (lineBytes + 1));
  // Every byte is written by the filter: no zero fill first.
  const auto filtered = std::make_unique_for_overwrite<uint8_t[]>(filteredBytes);
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* line = lines.data() + y * lineBytes;
    const uint8_t* up = y == 0 ? previous.data() : line - lineBytes;
    paethLine(line, up, lineBytes, pixelBytes, filtered.get() + y * (lineBytes + 1));
  }
  DeflatedStrip out;
  out.length = static_cast<int64_t>(filteredBytes);
  out.adler = adler32(adler32(0, nullptr, 0), filtered.get(), static_cast<uInt>(filteredBytes));
  z_stream z{};
  if (deflateInit2(&z, kZlibLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Failure("cannot start the PNG's compression");
  const size_t room = deflateBound(&z, static_cast<uLong>(filteredBytes)) + 64;
  out.bytes = std::make_unique_for_overwrite<uint8_t[]>(room);
  z.next_in = filtered.get();
  z.avail_in = static_cast<uInt>(filteredBytes);
  z.next_out = out.bytes.get();
  z.avail_out = static_cast<uInt>(room);
  const int result = deflate(&z, Z_SYNC_FLUSH);
  const bool whole = result == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  out.size = room - z.avail_out;
  deflateEnd(&z);
  if (!whole) throw Failure("compressing the PNG failed");
  return out;
}

// Writes a PNG of its own: the lines are converted to PNG's sample layout
// (big-endian 16-bit samples, 1-bit samples packed) into strips, each
// filtered and deflated on a thread of its own, and the strips are written
// in order as IDAT chunks of one zlib stream.
class PngSink : public ImageSink {
 public:
  PngSink(const std::string& path, const std::string& name, const PngShape& shape)
      : name_(name),
        shape_(shape),
        inBytes_(shape.width * shape.samples * (shape.depth == 16 ? 2 : 1)),
        pngBytes_(shape.depth == 1 ? (shape.width * shape.samples + 7) / 8 : inBytes_),
        pixelBytes_(std::max(1, shape.samples * shape.depth / 8)),
        stripRows_(std::max<int64_t>(1, kStripBytes / std::max<int64_t>(pngBytes_, 1))),
        workers_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8)),
        previous_(static_cast<size_t>(pngBytes_), 0),
        out_(openOutFile(path, name)) {
    writeStart();
  }
  void writeLines(const uint8_t* lines, int64_t rows) override {
    for (int64_t i = 0; i < rows; ++i) {
      const uint8_t* line = lines + i * inBytes_;
      if (shape_.depth == 8) {
        // 8-bit lines are PNG's already: copied in, not cleared first.
        strip_.insert(strip_.end(), line, line + inBytes_);
      } else {
        const size_t at = strip_.size();
        strip_.resize(at + static_cast<size_t>(pngBytes_));
        toPngLayout(line, strip_.data() + at);
      }
      if (static_cast<int64_t>(strip_.size()) >= stripRows_ * pngBytes_) sendStrip();
    }
  }

  void finish() override {
    if (!strip_.empty()) sendStrip();
    while (!pending_.empty()) writeOldest();
    // The stream's last block, final and empty, then the Adler-32 of all.
    std::array<uint8_t, 6> end = {0x03, 0x00};
    putBigEndian(end.data() + 2, static_cast<uint32_t>(adler_));
    writeChunk("IDAT", end.data(), end.size());
    writeChunk("IEND", nullptr, 0);
    errno = 0;
    const bool ok = std::fflush(out_.get()) == 0;
    const int error = errno;
    const bool closed = std::fclose(out_.release()) == 0;
    if (!ok || !closed) {
      if (error) errno = error;
      throw writeFailure(name_);
    }
  }

 private:
  void writeStart() {
    static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    errno = 0;
    if (std::fwrite(kSignature, 1, sizeof kSignature, out_.get()) != sizeof kSignature)
      throw writeFailure(name_);
    uint8_t header[13] = {};
    putBigEndian(header, static_cast<uint32_t>(shape_.width));
    putBigEndian(header + 4, static_cast<uint32_t>(shape_.height));
    header[8] = static_cast<uint8_t>(shape_.depth);
    header[9] = static_cast<uint8_t>(colourTypeOf(shape_));
    writeChunk("IHDR", header, sizeof header);
    // The zlib header: deflate with a 32 KiB window, no dictionary.
    static constexpr uint8_t kZlibHeader[] = {0x78, 0x01};
    writeChunk("IDAT", kZlibHeader, sizeof kZlibHeader);
  }

  void toPngLayout(const uint8_t* in, uint8_t* out) const {
    if (shape_.depth == 16) {
      for (int64_t i = 0; i < inBytes_; i += 2) out[i] = in[i + 1], out[i + 1] = in[i];
    } else if (shape_.depth == 1) {
      std::memset(out, 0, static_cast<size_t>(pngBytes_));
      for (int64_t i = 0; i < inBytes_; ++i)
        if (in[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
    } else {
      std::memcpy(out, in, static_cast<size_t>(inBytes_));
    }
  }

  // Hands the strip to a thread, with the line above it; at most workers_
  // strips are under way, the oldest written first.
  void sendStrip() {
    if (pending_.size() >= workers_) writeOldest();
    std::vector<uint8_t> above = previous_;
    std::memcpy(previous_.data(), strip_.data() + strip_.size() - previous_.size(),
                previous_.size());
    pending_.push_back(std::async(std::launch::async, deflateStrip, std::move(strip_),
                                  std::move(above), pngBytes_, pixelBytes_));
    strip_.clear();
    strip_.reserve(static_cast<size_t>(stripRows_ * pngBytes_));
  }

  void writeOldest() {
    DeflatedStrip strip = pending_.front().get();
    pending_.pop_front();
    adler_ = adler32_combine(adler_, strip.adler, static_cast<z_off_t>(strip.length));
    writeChunk("IDAT", strip.bytes.get(), strip.size);
  }

  void writeChunk(const char* type, const uint8_t* data, size_t size) {
    uint8_t head[8];
    putBigEndian(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    uint8_t tail[4];
    putBigEndian(tail, static_cast<uint32_t>(crc));
    errno = 0;
    if (std::fwrite(head, 1, 8, out_.get()) != 8 ||
        (size > 0 && std::fwrite(data, 1, size, out_.get()) != size) ||
        std::fwrite(tail, 1, 4, out_.get()) != 4)
      throw writeFailure(name_);
  }

  std::string name_;
  PngShape shape_;
  int64_t inBytes_;   // a line as it comes
  int64_t pngBytes_;  // a line as PNG holds it, before its filter byte
  int pixelBytes_;    // the distance Paeth looks left, at least a byte
  int64_t stripRows_;
  size_t workers_;
  std::vector<uint8_t> strip_;
  std::vector<uint8_t> previous_;  // the last line sent, as PNG holds it
  std::deque<std::future<DeflatedStrip>> pending_;
  uLong adler_ = 1;  // Adler-32 of nothing
  OutFile out_;
};

}  // namespace

std::unique_ptr<ImageSink> openPng(const std::string& path, const std::string& name,
                                   const PngShape& shape) {
  if (shape.width > kPngMaxSide || shape.height > kPngMaxSide)
    throw Failure("image too large for PNG; write a .tif instead");
  return std::make_unique<PngSink>(path, name, shape);
}

}  // namespace fithost
