// The fuzz targets' mutator, driven outside libFuzzer: it stays inside the
// buffer it is given, and from a header the decoder accepts it makes headers
// that differ in one field, many of them at a limit of the decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "format/header.h"
#include "format/layout.h"
#include "support/fit_writer.h"

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed);
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t maxOutSize, unsigned int seed);

// libFuzzer's byte mutation, as far as the mutator relies on it: it changes
// bytes and the length, never beyond maxSize.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) {
  static std::minstd_rand random(7);
  if (size > 0) data[random() % size] ^= static_cast<uint8_t>(1 + random() % 255);
  switch (random() % 3) {
    case 0:
      return size > 1 ? size - 1 : size;
    case 1:
      if (size < maxSize) data[size++] = static_cast<uint8_t>(random());
      return size;
    default:
      return size;
  }
}

namespace {

namespace header = fit::header;

// A valid input: a small three-channel file and its control byte.
std::vector<uint8_t> seedInput(int32_t interleave) {
  fittest::FitSpec fitSpec;
  fitSpec.pixelType = fittest::kU16;
  fitSpec.interleave = interleave;
  fitSpec.channels = 3;
  fitSpec.colourModel = 3;
  fitSpec.width = 20;
  fitSpec.height = 12;
  std::vector<uint8_t> bytes = fittest::encodeFile(fittest::makeImage(fitSpec));
  bytes.push_back(0);
  return bytes;
}

bool accepted(const uint8_t* data) {
  fit::HeaderBytes bytes;
  std::memcpy(bytes.data(), data, bytes.size());
  fit::FitLayout layout = fit::layoutDefaults();
  KErrReport* report = nullptr;
  fit::headerDecode(bytes, &layout, &report);
  if (!report) return true;
  kerr_DeleteErrorReportEx(&report);
  return false;
}

int32_t wordAt(const uint8_t* data, int offset) {
  return static_cast<int32_t>(uint32_t{data[offset]} << 24 | uint32_t{data[offset + 1]} << 16 |
                              uint32_t{data[offset + 2]} << 8 | data[offset + 3]);
}

void putWordAt(uint8_t* data, int offset, int64_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) data[offset + i] = static_cast<uint8_t>(value);
}

// Whether the word field at offset sits at a limit: the decoder answers
// differently for one of its neighbours.
bool atLimit(const uint8_t* data, int offset) {
  std::vector<uint8_t> trial(data, data + header::kSize);
  const int64_t value = wordAt(data, offset);
  const bool here = accepted(trial.data());
  for (int64_t next : {value - 1, value + 1}) {
    if (next < INT32_MIN || next > INT32_MAX) continue;
    putWordAt(trial.data(), offset, next);
    if (accepted(trial.data()) != here) return true;
  }
  return false;
}

TEST(HeaderMutator, StaysInsideTheBufferAndKeepsAByte) {
  const std::vector<uint8_t> seed = seedInput(fittest::kBil);
  // Room for nothing, for less than a header, for a header alone, for the seed, for more.
  const size_t rooms[] = {1, 2, 40, 80, 81, 82, seed.size(), seed.size() + 300};
  for (size_t room : rooms) {
    for (unsigned run = 0; run < 40; ++run) {
      // An exact-size heap buffer, so the sanitizer build sees any write past it.
      std::vector<uint8_t> buffer(room);
      size_t size = std::min(room, seed.size());
      std::memcpy(buffer.data(), seed.data(), size);
      for (unsigned step = 0; step < 50; ++step) {
        size = LLVMFuzzerCustomMutator(buffer.data(), size, room, run * 1000 + step);
        ASSERT_GE(size, 1u) << "room " << room;
        ASSERT_LE(size, room) << "room " << room;
      }
      std::vector<uint8_t> out(room);
      const std::vector<uint8_t> other = seedInput(fittest::kBip);
      const size_t crossed = LLVMFuzzerCustomCrossOver(buffer.data(), size, other.data(),
                                                       other.size(), out.data(), room, run);
      ASSERT_GE(crossed, 1u);
      ASSERT_LE(crossed, room);
    }
  }
}

TEST(HeaderMutator, ChangesOneFieldOfAnAcceptedHeaderAndReachesTheLimits) {
  const std::vector<uint8_t> seed = seedInput(fittest::kBsq);
  ASSERT_TRUE(accepted(seed.data()));
  const int wordFields[] = {header::kWidth,      header::kHeight,       header::kDepth,
                            header::kChannels,   header::kPixelType,    header::kTileWidth,
                            header::kTileHeight, header::kTileChannels, header::kDataOffset};
  constexpr unsigned kRuns = 20000;
  unsigned oneFieldAccepted = 0;
  std::map<int, int> limitsReached;
  std::set<int> refusedFields;
  for (unsigned run = 0; run < kRuns; ++run) {
    std::vector<uint8_t> input = seed;
    input.resize(2 * seed.size());
    const size_t size = LLVMFuzzerCustomMutator(input.data(), seed.size(), input.size(), run);
    if (size < header::kSize) continue;
    int changed = -1, count = 0;
    for (int offset : wordFields)
      if (wordAt(input.data(), offset) != wordAt(seed.data(), offset)) changed = offset, ++count;
    if (count != 1 ||
        std::memcmp(input.data() + header::kMinimum, seed.data() + header::kMinimum, 16) != 0)
      continue;
    if (accepted(input.data()))
      ++oneFieldAccepted;
    else
      refusedFields.insert(changed);
    // The limits next to 0 are among the edge values anyway; count the others.
    const int32_t value = wordAt(input.data(), changed);
    if ((value > 2 || value < -2) && atLimit(input.data(), changed)) ++limitsReached[changed];
  }
  // Byte mutations alone keep a header valid and one field apart only now and then.
  EXPECT_GT(oneFieldAccepted, kRuns / 10);
  for (int offset : wordFields) {
    // The depth has no limit away from 0; nor, with 64-bit file sizes and this
    // seed's small other fields, have the width and the data offset.
    if (offset != header::kDepth && offset != header::kWidth && offset != header::kDataOffset)
      EXPECT_GT(limitsReached[offset], 0) << "no limit of the field at offset " << offset;
    EXPECT_TRUE(refusedFields.count(offset)) << "never refused at offset " << offset;
  }
}

}  // namespace
