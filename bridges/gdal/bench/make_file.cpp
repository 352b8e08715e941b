// make_file PATH WIDTH HEIGHT [SPACE [TILE [CHANNELS [missing]]]]: writes a u8
// BIP FIT file of CHANNELS (3) channels and TILE x TILE (256) tiles in
// coordinate space SPACE (1) with the test writer's header, its tiles
// streamed from a byte pattern, so that files of a gigabyte need no image in
// memory. With "missing", only the header and one byte follow: a file whose
// header claims tiles it does not hold.
#include <cstdio>
#include <string_view>
#include <vector>

#include "support/command_line.h"
#include "support/fit_writer.h"

int main(int argc, char** argv) {
  fittest::FitSpec fitSpec;
  const bool missing = argc == 8 && std::string_view(argv[7]) == "missing";
  fitSpec.pixelType = 1;  // u8
  fitSpec.interleave = 1;
  fitSpec.channels = 3;
  fitSpec.colourModel = 3;
  fitSpec.tileWidth = 256;
  fitSpec.tileHeight = 256;
  if (argc >= 4 && argc <= 8) {
    fitSpec.width = fittest::wholeNumberOf(argv[2]);
    fitSpec.height = fittest::wholeNumberOf(argv[3]);
    if (argc >= 5) fitSpec.coordinateSpace = fittest::wholeNumberOf(argv[4]);
    if (argc >= 6) fitSpec.tileWidth = fitSpec.tileHeight = fittest::wholeNumberOf(argv[5]);
    if (argc >= 7) fitSpec.channels = fittest::wholeNumberOf(argv[6]);
  }
  if (argc < 4 || argc > 8 || (argc == 8 && !missing) || fitSpec.width <= 0 ||
      fitSpec.height <= 0 || fitSpec.coordinateSpace < 0 || fitSpec.tileWidth <= 0 ||
      fitSpec.channels <= 0) {
    std::fprintf(stderr,
                 "usage: make_file PATH WIDTH HEIGHT [SPACE [TILE [CHANNELS [missing]]]]\n");
    return 2;
  }
  if (fitSpec.channels == 1) fitSpec.colourModel = fittest::kLuminanceModel;
  if (missing) {
    fitSpec.tilesPresent = 0;
    fitSpec.extraBytes = 1;
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) return 1;
  const std::vector<uint8_t> header = fittest::headerBytes(fitSpec);
  std::fwrite(header.data(), 1, header.size(), out);
  std::vector<uint8_t> tile(static_cast<size_t>(fittest::storedTileBytes(fitSpec)));
  uint32_t state = 12345;
  if (missing) {
    std::fputc(0, out);
    return std::fclose(out) == 0 ? 0 : 1;
  }
  for (int64_t t = 0; t < fittest::storedTileCount(fitSpec); ++t) {
    for (uint8_t& byte : tile)
      byte = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    std::fwrite(tile.data(), 1, tile.size(), out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
