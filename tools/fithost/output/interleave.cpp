#include "output/interleave.h"

#include <cstring>

namespace fithost {
namespace {

// With the plane count and sample width known to the compiler, and the plane
// starts held in locals that out cannot alias, the loop is vectorised.
template <int Bytes, int Planes>
void interleaveFixed(const uint8_t* const* planes, int64_t count, uint8_t* __restrict out) {
  const uint8_t* __restrict from[Planes];
  for (int k = 0; k < Planes; ++k) from[k] = planes[k];
  for (int64_t i = 0; i < count; ++i)
    for (int k = 0; k < Planes; ++k)
      std::memcpy(out + (i * Planes + k) * Bytes, from[k] + i * Bytes, Bytes);
}

// Three byte planes (RGB u8) need byte shuffles that the baseline x86-64 set
// lacks, so that one loop also gets an AVX2 version, chosen at load time.
// ThreadSanitizer cannot run the chooser, which runs before it is ready.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FITHOST_NO_CLONES 1
#endif
#endif
#if defined(FITHOST_NO_CLONES) || !defined(__x86_64__)
#define FITHOST_VECTOR_CLONES
#else
#define FITHOST_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
FITHOST_VECTOR_CLONES void interleaveThreeBytePlanes(const uint8_t* const* planes, int64_t count,
                                                     uint8_t* out) {
  interleaveFixed<1, 3>(planes, count, out);
}

void interleaveAny(const uint8_t* const* planes, size_t planeCount, int64_t count, int bytes,
                   uint8_t* out) {
  for (int64_t i = 0; i < count; ++i)
    for (size_t k = 0; k < planeCount; ++k, out += bytes)
      std::memcpy(out, planes[k] + i * bytes, static_cast<size_t>(bytes));
}

using Interleaver = void (*)(const uint8_t* const*, int64_t, uint8_t*);

template <int Bytes>
Interleaver interleaverOf(size_t planes) {
  switch (planes) {
    case 1:
      return interleaveFixed<Bytes, 1>;
    case 2:
      return interleaveFixed<Bytes, 2>;
    case 3:
      return Bytes == 1 ? interleaveThreeBytePlanes : interleaveFixed<Bytes, 3>;
    case 4:
      return interleaveFixed<Bytes, 4>;
    default:
      return nullptr;
  }
}

// The specialised loop for up to four planes of 1, 2, 4 or 8 bytes; null otherwise.
Interleaver interleaverOf(size_t planes, int bytes) {
  switch (bytes) {
    case 1:
      return interleaverOf<1>(planes);
    case 2:
      return interleaverOf<2>(planes);
    case 4:
      return interleaverOf<4>(planes);
    case 8:
      return interleaverOf<8>(planes);
    default:
      return nullptr;
  }
}

}  // namespace

void interleaveSamples(const std::vector<const uint8_t*>& planes, int64_t count, int bytes,
                       uint8_t* out) {
  if (Interleaver fixed = interleaverOf(planes.size(), bytes))
    fixed(planes.data(), count, out);
  else
    interleaveAny(planes.data(), planes.size(), count, bytes, out);
}

}  // namespace fithost
