// The plug-in's internal allocation, serialised by the process-wide heap lock.
#pragma once

#include <cstddef>

namespace fit {

// Zero-filled block of size bytes from the host heap under the heap lock, or null.
void* sharedAlloc(size_t size);
// sharedAlloc, then copies size bytes from source into the block.
void* sharedDup(const void* source, size_t size);
// Releases a block of sharedAlloc (no lock); null is accepted.
void sharedFree(void* block);

}  // namespace fit
