// Byte swapping and 1-bit unpacking of packed samples.
#include <cstddef>

#include "kixlib.h"

namespace {

// Reverses each width-byte sample through a small local array. GCC 12 does
// not vectorise __builtin_bswap32/64 in a loop, but it does vectorise this
// byte permutation (about 1.5x faster on cache-resident tiles).
template <size_t width>
[[gnu::always_inline]] inline void reverseEach(unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char* sample = bytes + width * i;
    unsigned char reversed[width];
    for (size_t b = 0; b < width; ++b) reversed[b] = sample[width - 1 - b];
    for (size_t b = 0; b < width; ++b) sample[b] = reversed[b];
  }
}

// Without SSSE3 byte shuffles the permutation vectorises poorly, so each
// width is also built for AVX2 and chosen at load time where the processor
// has it (2-4x faster on 256 x 256 tiles). Templates cannot be cloned, hence
// one function per width.
// ThreadSanitizer instruments the load-time resolver that picks a clone, and
// that resolver runs before the sanitizer is ready, so sanitized builds keep one version.
#if defined(__SANITIZE_THREAD__)
#define KIXM_NO_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIXM_NO_CLONES 1
#endif
#endif
#ifdef KIXM_NO_CLONES
#define KIXM_VECTOR_CLONES
#else
#define KIXM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
KIXM_VECTOR_CLONES void reverseEach2(unsigned char* bytes, size_t count) {
  reverseEach<2>(bytes, count);
}
KIXM_VECTOR_CLONES void reverseEach4(unsigned char* bytes, size_t count) {
  reverseEach<4>(bytes, count);
}
KIXM_VECTOR_CLONES void reverseEach8(unsigned char* bytes, size_t count) {
  reverseEach<8>(bytes, count);
}

}  // namespace

extern "C" {

KHOST_API void kixm_ByteSwap(void* samples, int32_t count, int32_t width) {
  if (samples == nullptr || count <= 0) return;
  auto* bytes = static_cast<unsigned char*>(samples);
  const auto n = static_cast<size_t>(count);
  switch (width) {
    case 2:
      reverseEach2(bytes, n);
      break;
    case 4:
      reverseEach4(bytes, n);
      break;
    case 8:
      reverseEach8(bytes, n);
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
