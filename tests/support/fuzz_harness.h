// The body shared by the fuzz targets and the hostile-input tests: one input
// is one file plus a control byte, driven through the plug-in the way a host
// drives it. Built as the library fit_fuzz_harness; its program links the
// plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fitfuzz {

// Control bits, taken from the last byte of an input; the rest is the file.
enum Control : uint8_t {
  kMemmap = 1 << 0,     // "use_memmap" preference on for the opens
  kReadAhead = 1 << 1,  // read-ahead switch on at open
  kAnnounce = 1 << 2,   // announce a layer's tiles before reading them
  kCancel = 1 << 3,     // cancel every other announced tile before the reads
  kWritable = 1 << 4,   // afterwards open the file writable and close it
  kPastGrid = 1 << 5,   // also read one tile below the last tile row
};

// Process-wide setup: the host's allocation limit and a private temporary folder.
void initialize();
// Runs one input; decode adds the tile reads. Aborts on any broken invariant.
void runInput(const uint8_t* data, size_t size, bool decode);

}  // namespace fitfuzz
