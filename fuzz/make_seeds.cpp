// Writes the seed corpus of the fuzz targets into a folder: one small valid
// file per pixel type x interleaving x colour model, a few variants (whole
// tile groups, truncation, a moved data offset, odd 1-bit lines), each
// followed by the control byte the targets read from an input's end.
#include <cstdio>
#include <string>
#include <vector>

#include "support/fit_writer.h"
#include "support/fuzz_harness.h"

namespace {

struct Model {
  int32_t code;
  int32_t channels;
};
// Every colour model the decoder knows, with the channel count it needs, and
// one it refuses.
constexpr Model kModels[] = {{1, 1}, {2, 1},  {3, 3},  {5, 4},  {6, 3}, {7, 3}, {8, 4},
                             {9, 3}, {10, 4}, {11, 2}, {13, 2}, {0, 6}, {4, 3}};
constexpr int32_t kInterleaves[] = {1, 2, 4};
// Largest sample of each pixel type, the maximum that inversion works against.
constexpr double kMaximum[9] = {1, 255, 127, 65535, 32767, 4294967295.0, 2147483647, 1, 1};

bool emit(const std::string& folder, const std::string& name, const fittest::FitSpec& fitSpec,
          uint8_t control) {
  std::vector<uint8_t> bytes = fittest::encodeFile(fittest::makeImage(fitSpec));
  bytes.push_back(control);
  return fittest::writeBytes(folder + "/" + name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  using namespace fitfuzz;
  // Control bytes cycle through the read paths.
  constexpr uint8_t kControls[] = {0,
                                   kMemmap,
                                   kReadAhead | kAnnounce,
                                   kReadAhead | kAnnounce | kCancel | kMemmap,
                                   kWritable,
                                   kPastGrid | kReadAhead,
                                   kMemmap | kWritable | 0x40};
  int made = 0;
  bool ok = true;
  for (int32_t type = 0; type < 9; ++type)
    for (int32_t interleave : kInterleaves)
      for (const Model& model : kModels) {
        fittest::FitSpec fitSpec;
        fitSpec.pixelType = type;
        fitSpec.interleave = interleave;
        fitSpec.channels = model.channels;
        fitSpec.colourModel = model.code;
        fitSpec.width = 20;  // 3 x 2 tiles of 8 x 8, the right and bottom ones partly outside
        fitSpec.height = 12;
        fitSpec.maximum = kMaximum[type];
        const std::string name = "seed-t" + std::to_string(type) + "-i" +
                                 std::to_string(interleave) + "-m" + std::to_string(model.code);
        ok &= emit(folder, name, fitSpec, kControls[made++ % std::size(kControls)]);
      }

  // Variants on a few layouts.
  for (int32_t type : {0, 1, 3}) {
    fittest::FitSpec fitSpec;
    fitSpec.pixelType = type;
    fitSpec.channels = 3;
    fitSpec.colourModel = 3;
    fitSpec.width = 20;
    fitSpec.height = 12;
    fitSpec.maximum = kMaximum[type];

    fittest::FitSpec grouped = fitSpec;  // BSQ, all channels of a position together
    grouped.tileChannels = 3;
    ok &= emit(folder, "variant-grouped-t" + std::to_string(type), grouped,
               kControls[made++ % std::size(kControls)]);

    fittest::FitSpec truncated = fitSpec;  // BIL missing its last tiles
    truncated.interleave = 2;
    truncated.tilesPresent = 2;
    truncated.extraBytes = 5;
    ok &= emit(folder, "variant-truncated-t" + std::to_string(type), truncated,
               kControls[made++ % std::size(kControls)]);

    fittest::FitSpec moved = fitSpec;  // BIP with the tiles after a gap
    moved.interleave = 1;
    moved.dataOffset = 96;
    ok &= emit(folder, "variant-offset-t" + std::to_string(type), moved,
               kControls[made++ % std::size(kControls)]);

    fittest::FitSpec odd = fitSpec;  // lines that end inside a byte for "u1"
    odd.tileWidth = 12;
    odd.tileHeight = 5;
    ok &= emit(folder, "variant-odd-t" + std::to_string(type), odd,
               kControls[made++ % std::size(kControls)]);
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write seeds into %s\n", folder.c_str());
    return 1;
  }
  std::printf("%d seeds in %s\n", made, folder.c_str());
  return 0;
}
