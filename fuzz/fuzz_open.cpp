// Fuzz target: the input is a FIT file (plus a control byte). Identify it,
// open it read-only, list and open its layers, read their statistics and
// transforms, close.
#include <cstddef>
#include <cstdint>

#include "support/fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fitfuzz::initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fitfuzz::runInput(data, size, /*decode=*/false);
  return 0;
}
