/* limit_read: what the machine needs, at least, for the checksums that
 * `fithost read` prints of a FIT file of samples of 8 bits or more. It
 * preads every stored tile once for all its layers (BIP and BIL: one read of
 * all channels; BSQ: one read of each channel's tile) into each layer's tile
 * row buffer, de-interleaving BIP samples and BIL lines on the way,
 * byte-swaps each layer's tile with a loop the compiler vectorises, and feeds
 * one XXH64 a layer the row's image lines in image order, cropped to the
 * image, as fithost's checksum does. It prints the same "layer k <hash>"
 * lines, so the two can be compared.
 *
 * Usage: fit_limit_read FILE */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xxhash.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

enum { BIP = 1, BIL = 2, BSQ = 4 };

struct header {
  int64_t width, height, channels, typeIndex, interleave, tileWidth, tileHeight, tileChannels,
      dataOffset;
};

static int64_t be32(const unsigned char* p) {
  return (int64_t)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]);
}

/* The fields this program uses, from the 80-byte big-endian header. */
static int readHeader(int fd, struct header* h) {
  unsigned char b[80];
  if (pread(fd, b, sizeof b, 0) != (ssize_t)sizeof b || b[0] != 'I' || b[1] != 'T') return -1;
  h->width = be32(b + 4);
  h->height = be32(b + 8);
  h->channels = be32(b + 16);
  h->typeIndex = __builtin_ctz((unsigned)be32(b + 20));
  h->interleave = h->channels == 1 ? BSQ : be32(b + 24);
  h->tileWidth = be32(b + 36);
  h->tileHeight = be32(b + 40);
  h->tileChannels = be32(b + 48) > 0 ? be32(b + 48) : 1;
  h->dataOffset = be32(b + 72);
  return 0;
}

/* Bytes per sample of a pixel-type index (u1 is not handled: 0). */
static int sampleBytes(int64_t typeIndex) {
  static const int bytes[] = {0, 1, 1, 2, 2, 4, 4, 4, 8};
  return typeIndex >= 0 && typeIndex < 9 ? bytes[typeIndex] : 0;
}

/* In-place swaps, one loop per width so that each vectorises. */
static void swap16(uint16_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = __builtin_bswap16(p[i]);
}
static void swap32(uint32_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = __builtin_bswap32(p[i]);
}
static void swap64(uint64_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = __builtin_bswap64(p[i]);
}
static void swapTile(void* tile, size_t bytes, int width) {
  if (width == 2) swap16(tile, bytes / 2);
  if (width == 4) swap32(tile, bytes / 4);
  if (width == 8) swap64(tile, bytes / 8);
}

/* De-interleave of one channel with the stride known at compile time, which
 * the compiler turns into byte shuffles (built for AVX2 too). */
#define CLONES __attribute__((target_clones("avx2", "default")))
#define EXTRACT(B, C)                                                                        \
  CLONES static void extract##B##of##C(const unsigned char* s, unsigned char* d, size_t n) { \
    for (size_t j = 0; j < n; ++j) memcpy(d + j * (B), s + j * ((size_t)(C) * (B)), (B));    \
  }
EXTRACT(1, 2)
EXTRACT(2, 2)
EXTRACT(1, 3)
EXTRACT(2, 3)
EXTRACT(4, 3)
EXTRACT(8, 3)
EXTRACT(1, 4)
EXTRACT(2, 4)

typedef void (*Extract)(const unsigned char*, unsigned char*, size_t);

static Extract fixedExtract(int64_t channels, int bytes) {
  static const struct {
    int64_t channels;
    int bytes;
    Extract run;
  } shapes[] = {{2, 1, extract1of2}, {2, 2, extract2of2}, {3, 1, extract1of3}, {3, 2, extract2of3},
                {3, 4, extract4of3}, {3, 8, extract8of3}, {4, 1, extract1of4}, {4, 2, extract2of4}};
  for (size_t i = 0; i < sizeof shapes / sizeof shapes[0]; ++i)
    if (shapes[i].channels == channels && shapes[i].bytes == bytes) return shapes[i].run;
  return NULL;
}

/* Channels [k0, C) of pixels [j0, n) of C samples of B bytes into their
 * planes, in blocks of 64 pixels so that the source block stays in the
 * first-level cache while each plane is written 64 samples at a time. */
#define TRANSPOSE(B)                                                                              \
  static void transpose##B(const unsigned char* s, unsigned char** planes, int64_t C, int64_t k0, \
                           size_t j0, size_t n) {                                                 \
    for (size_t jb = j0; jb < n; jb += 64) {                                                      \
      const size_t m = n - jb < 64 ? n - jb : 64;                                                 \
      for (int64_t k = k0; k < C; ++k) {                                                          \
        unsigned char* d = planes[k] + jb * (B);                                                  \
        const unsigned char* from = s + (jb * C + k) * (B);                                       \
        for (size_t j = 0; j < m; ++j) memcpy(d + j * (B), from + j * C * (B), (B));              \
      }                                                                                           \
    }                                                                                             \
  }
TRANSPOSE(1)
TRANSPOSE(2)
TRANSPOSE(4)
TRANSPOSE(8)

/* One-byte samples: 16 channels of 16 pixels at a time by byte shuffles
 * (four perfect shuffles of 16 rows), the rest by transpose1. */
static void transposeBytes(const unsigned char* s, unsigned char** planes, int64_t C, size_t n) {
  int64_t whole = 0;
  size_t pixels = 0;
#ifdef __SSE2__
  whole = C / 16 * 16;
  pixels = whole > 0 ? n / 16 * 16 : 0;
  for (size_t j = 0; j < pixels; j += 16)
    for (int64_t k = 0; k < whole; k += 16) {
      __m128i rows[16], next[16];
      for (int i = 0; i < 16; ++i)
        rows[i] = _mm_loadu_si128((const __m128i*)(s + (j + (size_t)i) * (size_t)C + (size_t)k));
      for (int stage = 0; stage < 4; ++stage) {
        for (size_t i = 0; i < 8; ++i) {
          next[2 * i] = _mm_unpacklo_epi8(rows[i], rows[i + 8]);
          next[2 * i + 1] = _mm_unpackhi_epi8(rows[i], rows[i + 8]);
        }
        memcpy(rows, next, sizeof rows);
      }
      for (int m = 0; m < 16; ++m) _mm_storeu_si128((__m128i*)(planes[k + m] + j), rows[m]);
    }
#endif
  transpose1(s, planes, C, whole, 0, n);
  if (whole > 0) {
    /* Pixels past the last whole 16 of the first whole channels. */
    for (size_t j = pixels; j < n; ++j)
      for (int64_t k = 0; k < whole; ++k) planes[k][j] = s[j * (size_t)C + (size_t)k];
  }
}

/* BIP: all channels of one stored tile into their planes. */
static void bipSplit(const unsigned char* stored, unsigned char** planes, int64_t C, int B,
                     size_t samples) {
  Extract one = fixedExtract(C, B);
  if (one) {
    for (int64_t k = 0; k < C; ++k) one(stored + k * B, planes[k], samples);
    return;
  }
  if (B == 1) transposeBytes(stored, planes, C, samples);
  if (B == 2) transpose2(stored, planes, C, 0, 0, samples);
  if (B == 4) transpose4(stored, planes, C, 0, 0, samples);
  if (B == 8) transpose8(stored, planes, C, 0, 0, samples);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE (a FIT file of samples of 8 bits or more)\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct header h;
  if (fd < 0 || readHeader(fd, &h) != 0) {
    fprintf(stderr, "%s: cannot read a FIT header\n", argv[1]);
    return 1;
  }
  const int bytes = sampleBytes(h.typeIndex);
  if (h.channels < 1 || bytes == 0 ||
      (h.interleave != BIP && h.interleave != BIL && h.interleave != BSQ)) {
    fprintf(stderr, "%s: only files of 8 bits or more in BIP, BIL or BSQ are handled\n", argv[1]);
    return 1;
  }
  const int64_t C = h.channels;
  const int64_t across = (h.width + h.tileWidth - 1) / h.tileWidth;
  const int64_t down = (h.height + h.tileHeight - 1) / h.tileHeight;
  const int64_t tileLine = h.tileWidth * bytes;
  const int64_t tileBytes = tileLine * h.tileHeight; /* one channel's */
  const int64_t g = h.tileChannels;
  /* Each layer's tile row, a cache line apart beyond its size so that the
   * rows, written side by side, do not share cache sets; and one stored tile
   * of all channels. */
  const int64_t rowStride = across * tileBytes + 64;
  int status = 0;
  unsigned char* rowBlock = aligned_alloc(64, (size_t)(C * rowStride));
  unsigned char** rows = calloc((size_t)C, sizeof *rows);
  unsigned char** planes = calloc((size_t)C, sizeof *planes);
  /* NOLINTNEXTLINE(bugprone-sizeof-expression): the items are pointers, and of their size. */
  XXH64_state_t** states = calloc((size_t)C, sizeof *states);
  unsigned char* stored = h.interleave == BSQ ? NULL : aligned_alloc(64, (size_t)(C * tileBytes));
  for (int64_t k = 0; k < C; ++k) {
    rows[k] = rowBlock + k * rowStride;
    states[k] = XXH64_createState();
    XXH64_reset(states[k], 0);
  }
  for (int64_t r = 0; r < down; ++r) {
    for (int64_t c = 0; c < across; ++c) {
      const int64_t p = r * across + c;
      for (int64_t k = 0; k < C; ++k) planes[k] = rows[k] + c * tileBytes;
      if (h.interleave == BSQ) {
        for (int64_t k = 0; k < C; ++k) {
          const int64_t n = (k / g) * g * across * down + p * g + k % g;
          if (pread(fd, planes[k], (size_t)tileBytes, (off_t)(h.dataOffset + n * tileBytes)) !=
              (ssize_t)tileBytes)
            goto shortRead;
        }
      } else {
        const int64_t all = C * tileBytes;
        if (pread(fd, stored, (size_t)all, (off_t)(h.dataOffset + p * all)) != (ssize_t)all)
          goto shortRead;
        if (h.interleave == BIP) {
          bipSplit(stored, planes, C, bytes, (size_t)(h.tileWidth * h.tileHeight));
        } else {
          /* Line i of channel k is stored line i * C + k. */
          for (int64_t k = 0; k < C; ++k)
            for (int64_t i = 0; i < h.tileHeight; ++i)
              memcpy(planes[k] + i * tileLine, stored + (i * C + k) * tileLine, (size_t)tileLine);
        }
      }
      for (int64_t k = 0; k < C; ++k) swapTile(planes[k], (size_t)tileBytes, bytes);
      continue;
    shortRead:
      fprintf(stderr, "%s: short read of tile (%lld, %lld)\n", argv[1], (long long)r, (long long)c);
      status = 1;
      goto release;
    }
    const int64_t lines =
        h.height - r * h.tileHeight < h.tileHeight ? h.height - r * h.tileHeight : h.tileHeight;
    for (int64_t k = 0; k < C; ++k)
      for (int64_t i = 0; i < lines; ++i)
        for (int64_t c = 0; c < across; ++c) {
          const int64_t x0 = c * h.tileWidth;
          const int64_t cols = h.width - x0 < h.tileWidth ? h.width - x0 : h.tileWidth;
          XXH64_update(states[k], rows[k] + c * tileBytes + i * tileLine, (size_t)(cols * bytes));
        }
  }
  for (int64_t k = 0; k < C; ++k)
    printf("layer %lld %016llx\n", (long long)k, (unsigned long long)XXH64_digest(states[k]));
release:
  for (int64_t k = 0; k < C; ++k) XXH64_freeState(states[k]);
  free(stored);
  free(rowBlock);
  free(rows);
  free(planes);
  free(states);
  close(fd);
  return status;
}
