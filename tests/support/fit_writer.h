// A FIT writer for test fixtures, written from the file format alone and
// independent of the plug-in's own geometry code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fittest {

// The header's codes, named here so that the writer stays independent of the
// plug-in. Pixel types by index, in the order of the header's pixel-type bits.
enum PixelTypeIndex : int32_t { kU1, kU8, kS8, kU16, kS16, kU32, kS32, kF32, kF64 };
// Interleaving: pixel, line or band sequential.
inline constexpr int32_t kBip = 1;
inline constexpr int32_t kBil = 2;
inline constexpr int32_t kBsq = 4;
// The colour model a fixture has unless it says otherwise: one luminance channel.
inline constexpr int32_t kLuminanceModel = 2;
// The coordinate space a fixture has unless it says otherwise.
inline constexpr int32_t kDefaultCoordinateSpace = 1;

// Everything the header can say, plus how much of the data area to keep.
struct FitSpec {
  int32_t pixelType = kU8;    // index 0..8 ("u1" .. "f64"); written as the word 1 << index
  int32_t interleave = kBsq;  // kBip, kBil or kBsq (a 1-channel file is always BSQ)
  int32_t width = 16;
  int32_t height = 16;
  int32_t channels = 1;
  int32_t tileWidth = 8;
  int32_t tileHeight = 8;
  int32_t tileChannels = 1;  // BSQ: channels stored together per tile position
  int32_t colourModel = kLuminanceModel;
  int32_t coordinateSpace = kDefaultCoordinateSpace;
  double minimum = 0;
  double maximum = 0;
  int32_t dataOffset = 80;
  int64_t tilesPresent = -1;  // whole tiles kept after the first 80 bytes; -1 keeps all
  int64_t extraBytes = 0;     // bytes of the next tile kept beyond tilesPresent
};

// Samples of every channel over the padded canvas (whole tiles), as doubles.
struct FitImage {
  FitSpec fitSpec;
  int64_t canvasWidth = 0;                   // tiles across * tile width
  int64_t canvasHeight = 0;                  // tiles down * tile height
  std::vector<std::vector<double>> samples;  // [channel][y * canvasWidth + x]
  double at(int k, int64_t x, int64_t y) const { return samples[k][y * canvasWidth + x]; }
};

// A pattern gives the sample of channel k at canvas (x, y); it is clamped to the pixel type.
using Pattern = std::function<double(int k, int64_t x, int64_t y)>;

// A pattern that varies with channel and position and covers the type's range.
double defaultPattern(int32_t pixelType, int k, int64_t x, int64_t y);
// fitSpec over a width x height image in tiles of tileWidth x tileHeight.
inline FitSpec withGrid(FitSpec fitSpec, int32_t width, int32_t height, int32_t tileWidth,
                        int32_t tileHeight) {
  fitSpec.width = width;
  fitSpec.height = height;
  fitSpec.tileWidth = tileWidth;
  fitSpec.tileHeight = tileHeight;
  return fitSpec;
}
// Builds the image of fitSpec from pattern (defaultPattern when empty).
FitImage makeImage(const FitSpec& fitSpec, const Pattern& pattern = {});
// The image a writer of the format makes of fitSpec: the default pattern
// inside the image, zeros in the padding past it, and the header's minimum and
// maximum set to the range of the image's own samples.
FitImage makeWrittenImage(const FitSpec& fitSpec);
// The 80-byte header of fitSpec.
std::vector<uint8_t> headerBytes(const FitSpec& fitSpec);
// The whole file: header, then the tiles, truncated as fitSpec says.
std::vector<uint8_t> encodeFile(const FitImage& image);
// The bytes of a whole fixture file, samples from the default pattern.
std::vector<uint8_t> fileOf(const FitSpec& fitSpec);
// Replaces the 32-bit big-endian word at offset of a file's bytes.
void putWord(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
// Writes bytes to path; false on failure.
bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Reads the file at path (empty when missing).
std::vector<uint8_t> readBytes(const std::string& path);
// Makes the file of image at path.
bool writeFit(const std::string& path, const FitImage& image);
// Decodes a whole file by the format alone, as this writer encodes: the
// header's fields into fitSpec (tilesPresent the whole tiles the file holds)
// and every stored sample, zeros for tiles the file lacks. False when bytes
// are too short for a header or the header names no usable layout.
bool decodeFile(const std::vector<uint8_t>& bytes, FitImage* image);

// The channel block a reader must deliver for channel k of tile (r, c): tile
// width x tile height samples of the host width, native byte order; zeros for
// a tile beyond those the file keeps.
std::vector<uint8_t> expectedBlock(const FitImage& image, int k, int r, int c);
// Bytes per sample in a pixel block, and the host pixel type, of a pixel-type index.
int bytesPerSample(int32_t pixelType);
int hostPixelType(int32_t pixelType);
// The writer's own sizes: bytes of one stored tile, and number of stored tiles.
int64_t storedTileBytes(const FitSpec& fitSpec);
int64_t storedTileCount(const FitSpec& fitSpec);

// A fresh temporary folder, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace fittest
