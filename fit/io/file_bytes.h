// Reading and writing a file's bytes: through a mapped view that covers them,
// or by positioned host calls.
#pragma once

#include <cstdint>

#include "io/fit_file.h"

namespace fit {

// The file's size now, found from its handle (which moves its sequential
// position to the end); -1 when the host cannot tell (its reports are dropped).
int64_t fileEnd(FitFile* file);
// Copies count file bytes at offset into destination, from a covering view or
// by a positioned read; returns the bytes delivered (short means failure).
int32_t fileBytesRead(FitFile* file, uint64_t offset, void* destination, uint32_t count);
// Adds "PATH changed while it was read" as routine's report to slot when a
// read met bytes the file no longer has (those reads failed): pages a view
// lost, or a positioned read cut short by a file shorter than at its open.
// Clears that mark.
void fileChangeReport(FitFile* file, KErrReport** slot, const char* routine);
// Writes count bytes from source at offset, through a covering mapped view or
// directly; returns the number written (host reports are dropped).
int32_t fileBytesWrite(FitFile* file, uint64_t offset, const void* source, uint32_t count);
// Extends the file from its end, offset, by count zero bytes: it writes the
// last of them (at most 512) and the file system holds the ones before as
// zeros, a hole where it can, so a file of any size takes one write. 0, or -1
// with "File write error" in *caller (when the host can make it) after a
// short write.
int32_t emptyByteWrite(FitFile* file, uint64_t offset, int64_t count, KErrReport** caller);

}  // namespace fit
