// The live mappings of kfio_Mmap, which the process's SIGBUS guard consults:
// a fixed table of atomics, so that the handler neither locks nor allocates.
#pragma once

#include <cstddef>

namespace kcommon {

// Records [address, address + length) as a live mapping; false when the
// table is full (the caller then gives the mapping back).
bool windowRegister(void* address, size_t length);
// Forgets the mapping that begins at address, before it is unmapped.
void windowForget(const void* address);

}  // namespace kcommon
