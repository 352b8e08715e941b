// Fuzz target: as fuzz_open, then read the tiles of every opened layer. The
// control byte (the input's last byte) picks mapped views, read-ahead,
// announcements, cancels and a writable reopen, so every read path is fuzzed.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fitfuzz::initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fitfuzz::runInput(data, size, /*decode=*/true);
  return 0;
}
