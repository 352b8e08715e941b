// Mapped views of a file's bytes: at most two windows, most recently used first.
// Every routine here runs inside a tile decode, under the file's decode lock,
// or at close, once no decode can run.
#pragma once

#include <cstdint>

#include "io/fit_file.h"

namespace fit {

// One mapped window of one file; the views form a list, most recently used first.
struct FitMappedView {
  KListNode links;      // next leads to the following view
  int32_t window;       // window index
  uint64_t fileOffset;  // first mapped byte, as the map call left it
  uint64_t length;      // mapped bytes, as the map call left it
  uint8_t* address;     // memory address of the byte at fileOffset
};

// The first view that holds all of [offset, offset + count), or null.
FitMappedView* viewCovering(const FitFile* file, uint64_t offset, uint64_t count);
// Makes window w the file's most recently used view, mapping it when needed
// (at most two views; failures are silent).
void windowMap(FitFile* file, uint32_t w);
// True when view lost pages under a read or write (its file shrank, and the
// host's guard put zeros in their place). The view is then given back, so
// that the next decode maps its window afresh, and the file is marked.
bool viewPagesLost(FitFile* file, FitMappedView* view);
// Unmaps every view of the file and frees the records.
void viewsRelease(FitFile* file);

}  // namespace fit
