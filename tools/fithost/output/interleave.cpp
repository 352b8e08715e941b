#include "output/interleave.h"

#include <algorithm>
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

// Any plane count: plane by plane over a run of pixels short enough that
// its output stays in cache, with each sample one typed load and store.
template <typename T>
void interleaveStrided(const uint8_t* const* planes, size_t planeCount, int64_t count,
                       uint8_t* out) {
  constexpr int64_t kRun = 1024;
  const auto n = static_cast<int64_t>(planeCount);
  for (int64_t first = 0; first < count; first += kRun) {
    const int64_t run = std::min(kRun, count - first);
    uint8_t* runOut = out + first * n * static_cast<int64_t>(sizeof(T));
    for (int64_t k = 0; k < n; ++k) {
      const uint8_t* from = planes[k] + first * static_cast<int64_t>(sizeof(T));
      uint8_t* to = runOut + k * static_cast<int64_t>(sizeof(T));
      for (int64_t i = 0; i < run; ++i)
        std::memcpy(to + i * n * static_cast<int64_t>(sizeof(T)),
                    from + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    }
  }
}

void interleaveAny(const uint8_t* const* planes, size_t planeCount, int64_t count, int bytes,
                   uint8_t* out) {
  switch (bytes) {
    case 1:
      return interleaveStrided<uint8_t>(planes, planeCount, count, out);
    case 2:
      return interleaveStrided<uint16_t>(planes, planeCount, count, out);
    case 4:
      return interleaveStrided<uint32_t>(planes, planeCount, count, out);
    case 8:
      return interleaveStrided<uint64_t>(planes, planeCount, count, out);
    default:
      for (int64_t i = 0; i < count; ++i)
        for (size_t k = 0; k < planeCount; ++k, out += bytes)
          std::memcpy(out, planes[k] + i * bytes, static_cast<size_t>(bytes));
  }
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
    // Eight and sixteen planes interleave by shuffles the compiler builds.
    case 8:
      return interleaveFixed<Bytes, 8>;
    case 16:
      return interleaveFixed<Bytes, 16>;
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
