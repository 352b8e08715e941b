// Identification, opening and closing of FIT files (the file exports' logic).
#pragma once

#include "io/fit_file.h"
#include "kCommon.h"

namespace fit {

// 0 when path names a file that begins with "IT" and is at least 4 bytes long, else -1.
int fileTitleIdentify(const char* path);
// Reads the header of the open file and fills its layout; a refused or
// damaged header leaves a report in *caller and the FitFile unchanged.
void readParameters(FitFile* file, KErrReport** caller);
// Opens an existing file ("r"/"rb" read-only, any other mode writable) or
// creates a missing writable one; null after a printed report on failure.
FitFile* fileOpen(const char* path, const char* mode);
// Zero-fills a writable file lacking tiles up to its full size, then releases
// everything the file holds; -1 when the fill failed (the file is released anyway).
int fileClose(FitFile* file);

}  // namespace fit
