// Writes a large RGB u8 FIT file, channels interleaved by pixel, for timing
// fithost convert: make_rgb_fit OUT [SIDE [TILE [NOISE]]] (defaults 8192,
// 256 and 4: the bits of noise over the gradient, 0 to 8).
// The tiles are streamed, so the file never has to fit in memory as samples.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/command_line.h"
#include "support/fit_writer.h"

namespace {

// A gradient with a little noise: PNG's filters and zlib get an image that
// compresses like a photograph rather than a flat or a random one.
uint8_t sampleAt(int k, int64_t x, int64_t y, int64_t side, int noise) {
  uint64_t h = (static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull) ^
               (static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4Full) ^ static_cast<uint64_t>(k);
  h ^= h >> 31;
  const int64_t ramp = k == 0 ? x : k == 1 ? y : (x + y) / 2;
  const uint64_t mask = (uint64_t{1} << noise) - 1;
  return static_cast<uint8_t>(ramp * static_cast<int64_t>(255 - mask) / side + (h & mask));
}

// One stored BIP tile: tile lines of tile pixels of three samples.
void fillTile(std::vector<uint8_t>& tile, int64_t x0, int64_t y0, int64_t edge, int64_t side,
              int noise) {
  uint8_t* p = tile.data();
  for (int64_t i = 0; i < edge; ++i)
    for (int64_t j = 0; j < edge; ++j)
      for (int k = 0; k < 3; ++k) *p++ = sampleAt(k, x0 + j, y0 + i, side, noise);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_rgb_fit OUT [SIDE [TILE [NOISE]]]\n");
    return 2;
  }
  fittest::FitSpec fitSpec;
  fitSpec.pixelType = 1;
  fitSpec.interleave = 1;
  fitSpec.channels = 3;
  fitSpec.colourModel = 3;
  fitSpec.width = fitSpec.height = argc > 2 ? fittest::wholeNumberOf(argv[2]) : 8192;
  fitSpec.tileWidth = fitSpec.tileHeight = argc > 3 ? fittest::wholeNumberOf(argv[3]) : 256;
  const int noise = argc > 4 ? fittest::wholeNumberOf(argv[4]) : 4;
  if (fitSpec.width <= 0 || fitSpec.tileWidth <= 0 || noise < 0 || noise > 8) {
    std::fprintf(stderr, "make_rgb_fit: SIDE and TILE must be positive, NOISE 0 to 8\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  const std::vector<uint8_t> header = fittest::headerBytes(fitSpec);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  const int64_t edge = fitSpec.tileWidth;
  const int64_t tiles = (fitSpec.width + edge - 1) / edge;
  std::vector<uint8_t> tile(static_cast<size_t>(edge * edge * 3));
  for (int64_t r = 0; r < tiles; ++r)
    for (int64_t c = 0; c < tiles; ++c) {
      fillTile(tile, c * edge, r * edge, edge, fitSpec.width, noise);
      out.write(reinterpret_cast<const char*>(tile.data()),
                static_cast<std::streamsize>(tile.size()));
    }
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_rgb_fit: writing %s failed\n", argv[1]);
    return 1;
  }
  return 0;
}
