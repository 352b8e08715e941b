// Byte swapping and 1-bit unpacking of packed samples.
#include <cstddef>

#include "host/kixlib.h"

namespace {

// Reverses each width-byte sample through a small local array. GCC 12 does
// not vectorise __builtin_bswap32/64 in a loop, but it does vectorise this
// byte permutation (about 1.5x faster on cache-resident tiles).
template <size_t width>
void reverseEach(unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char* sample = bytes + width * i;
    unsigned char reversed[width];
    for (size_t b = 0; b < width; ++b) reversed[b] = sample[width - 1 - b];
    for (size_t b = 0; b < width; ++b) sample[b] = reversed[b];
  }
}

}  // namespace

extern "C" {

KHOST_API void kixm_ByteSwap(void* samples, int32_t count, int32_t width) {
  if (samples == nullptr || count <= 0) return;
  auto* bytes = static_cast<unsigned char*>(samples);
  const auto n = static_cast<size_t>(count);
  switch (width) {
    case 2:
      reverseEach<2>(bytes, n);
      break;
    case 4:
      reverseEach<4>(bytes, n);
      break;
    case 8:
      reverseEach<8>(bytes, n);
      break;
    default:
      break;  // one-byte samples (and unknown widths) have no order to reverse
  }
}

KHOST_API void kixm_Convert1to8(uint8_t* destination, const uint8_t* packed, int32_t count) {
  if (destination == nullptr || packed == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    destination[i] = static_cast<uint8_t>((packed[i >> 3] >> (7 - (i & 7))) & 1u);
  }
}

}  // extern "C"
