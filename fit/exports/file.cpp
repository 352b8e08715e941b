// The file exports: identify, open, close.
#include "file/file_open.h"
#include "fitFormat.h"

extern "C" {

int fitFileTitleIdentify(const char* path) { return fit::fileTitleIdentify(path); }

FitFile* fitFileOpen(const char* path, const char* mode) { return fit::fileOpen(path, mode); }

int fitFileClose(FitFile* file) { return fit::fileClose(file); }

}  // extern "C"
