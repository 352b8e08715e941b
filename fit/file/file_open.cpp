#include "file/file_open.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include "decode/decode.h"
#include "format/geometry.h"
#include "format/header.h"
#include "io/file_bytes.h"
#include "io/views.h"
#include "read/read_ahead.h"
#include "support/report.h"
#include "support/shared_alloc.h"

namespace fit {
namespace {

constexpr const char* kIdentifyRoutine = "FileTitleIdentify";
constexpr const char* kOpenRoutine = "fitFileOpen";
constexpr const char* kCloseRoutine = "fitFileClose";

// Closes a host file handle, dropping any report of the close.
void handleClose(KFile* handle) {
  KErrReport* ignored = nullptr;
  if (handle) kfio_Close(handle, &ignored);
  reportDrop(&ignored);
}

bool modeReadOnly(const char* mode) {
  return ktxt_Text_strcmp(mode, "r") == 0 || ktxt_Text_strcmp(mode, "rb") == 0;
}

// Releases a FitFile that holds no views, scratch or read-ahead yet.
void fileFree(FitFile* file) {
  handleClose(file->handle);
  sharedFree(file->path);
  sharedFree(file);
}

// Opens an existing file and reads its header; false with a report in slot.
bool existingOpen(FitFile* file, const char* path, KErrReport** slot) {
  file->fileSize = kfio_FileSizeGet64(path, slot);
  if (*slot) {
    FIT_REPORT(slot, kOpenRoutine, "Couldn't stat %s", path);
    return false;
  }
  file->handle = kfio_Open(path, file->writable ? "r+b" : "rb", slot);
  if (!file->handle || *slot) {
    FIT_REPORT(slot, kOpenRoutine, "Error opening file %s", path);
    return false;
  }
  // A file no longer than a header has no header to read and keeps the defaults.
  if (file->fileSize > header::kSize) {
    readParameters(file, slot);
    if (*slot) {
      FIT_REPORT(slot, kOpenRoutine, "Error reading file parameters for %s", path);
      return false;
    }
    file->tilesPresent = tileCountOf(*file, file->fileSize).present;
  }
  return true;
}

bool missingOpen(FitFile* file, const char* path, KErrReport** slot) {
  if (!file->writable) {
    FIT_REPORT(slot, kOpenRoutine, "%s does not exist", path);
    return false;
  }
  file->handle = kfio_Open(path, "w+b", slot);
  if (!file->handle || *slot) {
    FIT_REPORT(slot, kOpenRoutine, "Error creating file");
    return false;
  }
  return true;
}

bool fileStart(FitFile* file, const char* path, const char* mode, KErrReport** slot) {
  file->path = kstr_Duplicate(path);
  if (!file->path) {
    FIT_REPORT(slot, kOpenRoutine, "No memory");
    return false;
  }
  static_cast<FitLayout&>(*file) = layoutDefaults();

  KErrReport* preference = nullptr;
  file->useMemmap = kpmg_GetBooleanPreference("fit", "use_memmap", 0, &preference) ? 1 : 0;
  reportDrop(&preference);

  file->writable = modeReadOnly(mode) ? 0 : 1;
  file->existed = kfio_FileExists(path, slot) ? 1 : 0;
  if (*slot) {
    FIT_REPORT(slot, kOpenRoutine, "Error determining if file exists");
    return false;
  }
  return file->existed ? existingOpen(file, path, slot) : missingOpen(file, path, slot);
}

}  // namespace

void readParameters(FitFile* file, KErrReport** caller) {
  ReportSlot slot(caller);
  HeaderBytes bytes{};
  kfio_Seek(file->handle, 0, 0, slot.get());
  int32_t got =
      slot.failed() ? 0 : kfio_ReadSeq(file->handle, bytes.data(), header::kReadSize, slot.get());
  // A short read without a host report would leave part of the header unread.
  if (slot.failed() || got != header::kReadSize) {
    FIT_REPORT(slot.get(), header::kRoutine, "Error reading file header");
    return;
  }
  headerDecode(bytes, file, slot.get());
}

int fileTitleIdentify(const char* path) {
  if (!path || kfio_FileNameExistAsFileOrDir(path, 0) == 1) return -1;
  int answer = -1;
  OwnedReport report;
  KFile* handle = kfio_Open(path, "rb", report.get());
  if (!handle || report.failed()) {
    FIT_REPORT(report.get(), kIdentifyRoutine, "Error opening file");
  } else {
    const int64_t size = kfio_FileSizeGet64(path, report.get());
    if (report.failed()) {
      FIT_REPORT(report.get(), kIdentifyRoutine, "Couldn't stat %s", path);
    } else if (size >= 4) {
      std::array<uint8_t, 2> magic{};
      int32_t got = kfio_ReadSeq(handle, magic.data(), 2, report.get());
      if (!report.failed() && got == 2 && headerMagicMatches(magic)) answer = 0;
    }
  }
  reportFlush(report.get());
  handleClose(handle);
  return answer;
}

FitFile* fileOpen(const char* path, const char* mode) {
  if (!path) return nullptr;
  // The refusal below reads errno; only this open's own host calls may set it.
  errno = 0;
  KErrReport* report = nullptr;
  auto* file = static_cast<FitFile*>(kmsc_HeapCalloc(1, sizeof(FitFile)));
  if (!file) {
    FIT_REPORT(&report, kOpenRoutine, "No memory");
  } else if (fileStart(file, path, mode, &report)) {
    if (gReadAheadSwitch.load() != 0) readAheadCreate(file);
    return file;
  }
  // A failure the host's permissions explain is left for the host to tell.
  int error = errno;
  if (error == EACCES || error == EROFS) {
    reportDrop(&report);
  } else {
    reportFlush(&report);
  }
  if (file) fileFree(file);
  return nullptr;
}

int fileClose(FitFile* file) {
  if (!file) return 0;
  int result = 0;
  const int64_t fullSize = fullSizeOf(*file);
  if (file->writable && file->handle && file->tilesPresent < file->totalTiles) {
    KErrReport* report = nullptr;
    const int64_t end = fileEnd(file);
    // An unknown end is not taken as 0: that would overwrite the file's
    // header. The fill is skipped, and the close says why.
    if (end < 0) {
      FIT_REPORT(&report, kCloseRoutine, "Error finding the end of file");
      result = -1;
    } else if (fullSize > end) {
      result = emptyByteWrite(file, static_cast<uint64_t>(end), fullSize - end, &report);
      if (result != 0) FIT_REPORT(&report, kCloseRoutine, "Error writing empty bytes");
    }
    reportFlush(&report);
  }
  readAheadFree(file);
  viewsRelease(file);
  handleClose(file->handle);
  file->handle = nullptr;
  scratchRelease(file);
  sharedFree(file->path);
  sharedFree(file);
  return result;
}

}  // namespace fit
