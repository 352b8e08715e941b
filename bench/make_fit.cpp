// fit_make_file: writes a large FIT file for the whole-process benchmarks,
// the test writer's header followed by pseudo-random tile bytes, streamed so
// that a file of gigabytes needs no image in memory.
//
// Usage: fit_make_file OUT WIDTHxHEIGHT TYPE BIP|BIL|BSQ CHANNELS TILEWxTILEH [DATA]
// DATA, when given, is how many bytes of tile data follow the header (fewer
// than the image needs leave the later tiles missing, 0 a header-only file).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/command_line.h"
#include "support/fit_writer.h"

namespace {

int typeIndexOf(const std::string& name) {
  static const char* const names[] = {"u1", "u8", "s8", "u16", "s16", "u32", "s32", "f32", "f64"};
  for (int i = 0; i < 9; ++i)
    if (name == names[i]) return i;
  return -1;
}

int interleaveOf(const std::string& name) {
  if (name == "BIP") return 1;
  if (name == "BIL") return 2;
  if (name == "BSQ") return 4;
  return -1;
}

bool parsePositive(std::string_view text, int32_t& value) {
  value = fittest::wholeNumberOf(text);
  return value > 0;
}

bool parseSize(std::string_view text, int32_t& w, int32_t& h) {
  const size_t x = text.find('x');
  return x != std::string_view::npos && parsePositive(text.substr(0, x), w) &&
         parsePositive(text.substr(x + 1), h);
}

// xorshift64*: the same bytes on every run, and not compressible.
void fillRandom(std::vector<uint8_t>& block, uint64_t& seed) {
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    seed ^= seed >> 12;
    seed ^= seed << 25;
    seed ^= seed >> 27;
    const uint64_t v = seed * 0x2545F4914F6CDD1Dull;
    std::memcpy(block.data() + i, &v, 8);
  }
}

bool writeData(std::FILE* out, int64_t bytes) {
  std::vector<uint8_t> block(size_t{4} << 20);
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int64_t left = bytes; left > 0;) {
    fillRandom(block, seed);
    const size_t n = static_cast<size_t>(std::min(left, static_cast<int64_t>(block.size())));
    if (std::fwrite(block.data(), 1, n, out) != n) return false;
    left -= static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fittest::FitSpec s;
  const int64_t dataAsked = argc == 8 ? fittest::wholeNumberOf<int64_t>(argv[7]) : 0;
  if ((argc != 7 && argc != 8) || dataAsked < 0 || !parseSize(argv[2], s.width, s.height) ||
      (s.pixelType = typeIndexOf(argv[3])) < 0 || (s.interleave = interleaveOf(argv[4])) < 0 ||
      !parsePositive(argv[5], s.channels) || !parseSize(argv[6], s.tileWidth, s.tileHeight)) {
    std::fprintf(stderr,
                 "usage: %s OUT WIDTHxHEIGHT TYPE BIP|BIL|BSQ CHANNELS TILEWxTILEH [DATA]\n",
                 argv[0]);
    return 2;
  }
  // Pixels as stored: luminance, RGB, or any number of luminance channels.
  s.colourModel = s.channels == 1 ? 2 : s.channels == 3 ? 3 : 11;
  const std::vector<uint8_t> header = fittest::headerBytes(s);
  const int64_t image = fittest::storedTileBytes(s) * fittest::storedTileCount(s);
  const int64_t data = argc == 8 ? std::min(dataAsked, image) : image;
  std::FILE* out = std::fopen(argv[1], "wb");
  bool ok = out && std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
            writeData(out, data);
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok) std::perror(argv[1]);
  return ok ? 0 : 1;
}
