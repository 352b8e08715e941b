// The live mappings of kfio_Mmap, which the process's SIGBUS guard consults:
// a fixed table of atomics, so that the handler neither locks nor allocates;
// and the check that the guard is still the process's SIGBUS handler.
#pragma once

#include <cstddef>

namespace kcommon {

// Records [address, address + length) as a live mapping; false when the
// table is full (the caller then gives the mapping back).
bool windowRegister(void* address, size_t length);
// Forgets the mapping that begins at address, before it is unmapped.
void windowForget(const void* address);
// Once the guard is installed: puts its SIGBUS handler back in front when
// another handler has taken its place, keeping that one as the handler of
// every SIGBUS the guard does not own. Called for every new mapping.
void guardKeep();

}  // namespace kcommon
