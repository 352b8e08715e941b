// FitFile: the state of one open FIT file, the host's file handle.
#pragma once

#include <cstdint>

#include "fitFormat.h"
#include "format/layout.h"
#include "kCommon.h"
#include "kthrlib.h"

namespace fit {
struct FitMappedView;
struct FitReadAhead;
}  // namespace fit

// The layout is filled by readParameters or fitLayerCreate; the rest is the
// open file's own. The record holds the read-ahead state by pointer only, so
// that io/ needs nothing of the layers that make and end it.
struct FitFile : fit::FitLayout {
  char* path;            // owned copy of the path given to fitFileOpen
  int32_t existed;       // the file existed when opened
  int32_t writable;      // 1 unless opened "r" or "rb"
  int32_t tilesPresent;  // whole tiles held by the file, counted from the data offset
  KFile* handle;
  int64_t fileSize;                // size of an existing file when opened
  uint8_t* storedTileBuffer;       // reader scratch: stored bytes (1-bit BIP and BSQ, all BIL)
  uint8_t* interleavedTileBuffer;  // reader scratch: one whole BIP tile
  // 1 + the number of the stored tile that the scratch of a BIP or BIL read
  // still holds whole, for the next layer's read of that tile; 0 for none.
  int64_t keptTile;
  int32_t keptPlanes;         // the stored-tile buffer holds the kept BIP tile channel by channel
  fit::FitMappedView* views;  // mapped views, most recently used first
  fit::FitReadAhead* readAhead;  // null unless opened with the read-ahead switch on
  int32_t useMemmap;             // the "use_memmap" preference at open
  int32_t changedUnderRead;      // a read met bytes the file no longer has
  // Held around every tile decode of the file, whatever the read-ahead switch:
  // it keeps the scratch buffers, the kept tile and the mapped views to one
  // thread at a time, so no view is unmapped while another thread copies from it.
  KMutex decodeLock;
};
