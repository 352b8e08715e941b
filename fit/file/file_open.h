// Identification, opening and closing of FIT files (the file exports' logic).
#pragma once

#include "file/fit_file.h"

namespace fit {

// 0 when path names a file that begins with "IT" and is at least 4 bytes long, else -1.
int fileTitleIdentify(const char* path);
// Opens an existing file ("r"/"rb" read-only, any other mode writable) or
// creates a missing writable one; null after a printed report on failure.
FitFile* fileOpen(const char* path, const char* mode);
// Zero-fills a writable file lacking tiles up to its full size, then releases
// everything the file holds; -1 when the fill failed (the file is released anyway).
int fileClose(FitFile* file);

}  // namespace fit
