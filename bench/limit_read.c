/* limit_read: what the machine needs, at least, for the checksums that
 * `fithost read` prints of a one-channel FIT file. It preads the file one
 * stored tile at a time into a tile row's buffer, byte-swaps each tile with a
 * loop the compiler vectorises, and feeds one XXH64 the row's image lines in
 * image order, cropped to the image, as fithost's checksum does. It prints
 * the same "layer 0 <hash>" line, so the two can be compared.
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

struct header {
  int64_t width, height, channels, typeIndex, tileWidth, tileHeight, dataOffset;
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
  h->tileWidth = be32(b + 36);
  h->tileHeight = be32(b + 40);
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

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE (a one-channel FIT file)\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct header h;
  if (fd < 0 || readHeader(fd, &h) != 0) {
    fprintf(stderr, "%s: cannot read a FIT header\n", argv[1]);
    return 1;
  }
  const int bytes = sampleBytes(h.typeIndex);
  if (h.channels != 1 || bytes == 0) {
    fprintf(stderr, "%s: only one-channel files of 8 bits or more are handled\n", argv[1]);
    return 1;
  }
  const int64_t across = (h.width + h.tileWidth - 1) / h.tileWidth;
  const int64_t down = (h.height + h.tileHeight - 1) / h.tileHeight;
  const int64_t tileLine = h.tileWidth * bytes;
  const int64_t tileBytes = tileLine * h.tileHeight;
  unsigned char* row = aligned_alloc(64, (size_t)(across * tileBytes));
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  for (int64_t r = 0; r < down; ++r) {
    for (int64_t c = 0; c < across; ++c) {
      unsigned char* tile = row + c * tileBytes;
      const off_t at = (off_t)(h.dataOffset + (r * across + c) * tileBytes);
      if (pread(fd, tile, (size_t)tileBytes, at) != (ssize_t)tileBytes) {
        fprintf(stderr, "%s: short read of tile (%lld, %lld)\n", argv[1], (long long)r,
                (long long)c);
        return 1;
      }
      swapTile(tile, (size_t)tileBytes, bytes);
    }
    const int64_t rows =
        h.height - r * h.tileHeight < h.tileHeight ? h.height - r * h.tileHeight : h.tileHeight;
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t c = 0; c < across; ++c) {
        const int64_t x0 = c * h.tileWidth;
        const int64_t cols = h.width - x0 < h.tileWidth ? h.width - x0 : h.tileWidth;
        XXH64_update(state, row + c * tileBytes + i * tileLine, (size_t)(cols * bytes));
      }
  }
  printf("layer 0 %016llx\n", (unsigned long long)XXH64_digest(state));
  XXH64_freeState(state);
  free(row);
  close(fd);
  return 0;
}
