// The interleaver puts sample k of pixel i at i * planes + k for every plane
// count and sample width, over runs longer than its blocks.
#include "output/interleave.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Interleave, EveryPlaneCountAndWidth) {
  for (const int bytes : {1, 2, 4, 8})
    for (const size_t planes : {1u, 3u, 4u, 5u, 8u, 16u, 67u}) {
      SCOPED_TRACE(std::to_string(planes) + " planes of " + std::to_string(bytes) + " bytes");
      const int64_t count = 2500;  // more than one run, and a part of one
      std::vector<std::vector<uint8_t>> data(planes);
      std::vector<const uint8_t*> starts;
      for (size_t k = 0; k < planes; ++k) {
        for (int64_t b = 0; b < count * bytes; ++b)
          data[k].push_back(static_cast<uint8_t>(b * 31 + k * 7 + 1));
        starts.push_back(data[k].data());
      }
      std::vector<uint8_t> out(static_cast<size_t>(count) * planes * bytes);
      fithost::interleaveSamples(starts, count, bytes, out.data());
      for (int64_t i = 0; i < count; ++i)
        for (size_t k = 0; k < planes; ++k)
          for (int b = 0; b < bytes; ++b)
            ASSERT_EQ(out[(i * planes + k) * bytes + b], data[k][i * bytes + b])
                << "pixel " << i << " plane " << k;
    }
}

}  // namespace
