// Channel extraction from pixel-interleaved samples: every width and channel
// count, every channel, both builds of the vectorised shapes, and sample
// counts around the vector step, from a source buffer of exactly the
// interleaved size so that a read past its end shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decode/decode.h"
#include "io/fit_file.h"

namespace {

struct ExtractCase {
  int32_t width;     // bytes per sample
  int32_t channels;  // samples per pixel
};

// Byte i of the source: differs between neighbouring bytes, samples and pixels.
uint8_t sourceByte(int64_t i) { return static_cast<uint8_t>(i * 7 + i / 251 + 1); }

class ChannelExtract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ChannelExtract, TakesEveryChannelsSamplesAndNothingElse) {
  const auto [width, channels] = GetParam();
  FitFile file{};
  file.bytesPerSample = width;
  file.channelCount = channels;
  // Below, at and around one and two vector steps, and a 256 x 256 tile.
  for (int64_t count : {1, 2, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 97, 65536 + 3}) {
    std::vector<uint8_t> source(static_cast<size_t>(count * channels * width));
    for (size_t i = 0; i < source.size(); ++i) source[i] = sourceByte(static_cast<int64_t>(i));
    for (int32_t k = 0; k < channels; ++k) {
      // Both builds of a vectorised shape, the AVX2 one where the processor has it.
      for (bool avx2 : {false, true}) {
        if (avx2 && !__builtin_cpu_supports("avx2")) continue;
        // One guard byte after the block: nothing may be written past count samples.
        std::vector<uint8_t> out(static_cast<size_t>(count * width) + 1, 0xEE);
        fit::channelExtractBuilt(&file, k, source.data(), out.data(), count, avx2);
        int64_t wrong = 0;
        for (int64_t j = 0; j < count; ++j)
          for (int32_t b = 0; b < width; ++b)
            wrong += out[j * width + b] != source[(j * channels + k) * width + b];
        EXPECT_EQ(wrong, 0) << "count " << count << ", channel " << k << ", avx2 " << avx2;
        EXPECT_EQ(out.back(), 0xEE) << "count " << count << ", channel " << k << ", avx2 " << avx2;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WidthsAndChannels, ChannelExtract,
                         ::testing::Values(ExtractCase{1, 2}, ExtractCase{2, 2}, ExtractCase{1, 3},
                                           ExtractCase{2, 3}, ExtractCase{4, 3}, ExtractCase{8, 3},
                                           ExtractCase{1, 4}, ExtractCase{2, 4}, ExtractCase{1, 1},
                                           ExtractCase{4, 4}, ExtractCase{1, 5}, ExtractCase{8, 5}),
                         [](const auto& info) {
                           return "B" + std::to_string(info.param.width) + "_C" +
                                  std::to_string(info.param.channels);
                         });

}  // namespace
