#include "io/file_bytes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "io/views.h"
#include "support/report.h"

namespace fit {
namespace {

// True when the file's end now lies before end, a byte the file held when it
// was opened: a positioned read that came back short then met a file that
// shrank under it, not a failing disk.
bool fileShrankBefore(FitFile* file, uint64_t end) {
  if (end > static_cast<uint64_t>(file->fileSize)) return false;
  const int64_t now = fileEnd(file);
  return now >= 0 && static_cast<uint64_t>(now) < end;
}

}  // namespace

int64_t fileEnd(FitFile* file) {
  KErrReport* report = nullptr;
  kfio_Seek64(file->handle, 0, 2, &report);
  const int64_t end = report ? -1 : kfio_Tell64(file->handle, &report);
  const bool known = !report && end >= 0;
  reportDrop(&report);
  return known ? end : -1;
}

int32_t fileBytesRead(FitFile* file, uint64_t offset, void* destination, uint32_t count) {
  if (FitMappedView* view = viewCovering(file, offset, count)) {
    std::memcpy(destination, view->address + (offset - view->fileOffset), count);
    // Bytes from pages the file lost are zeros, not the file's: the read fails.
    return viewPagesLost(file, view) ? 0 : static_cast<int32_t>(count);
  }
  // The caller learns of a failure from the short count alone.
  KErrReport* report = nullptr;
  const int32_t got = kfio_ReadDirect64(file->handle, offset, destination, count, &report);
  reportDrop(&report);
  if (got >= 0 && static_cast<uint32_t>(got) < count &&
      fileShrankBefore(file, uint64_t{offset} + count))
    file->changedUnderRead = 1;
  return got;
}

void fileChangeReport(FitFile* file, KErrReport** slot, const char* routine) {
  if (!file->changedUnderRead) return;
  file->changedUnderRead = 0;
  FIT_REPORT(slot, routine, "%s changed while it was read", file->path);
}

int32_t fileBytesWrite(FitFile* file, uint64_t offset, const void* source, uint32_t count) {
  if (FitMappedView* view = viewCovering(file, offset, count)) {
    std::memcpy(view->address + (offset - view->fileOffset), source, count);
    // Bytes written to pages the file lost never reach it.
    return viewPagesLost(file, view) ? 0 : static_cast<int32_t>(count);
  }
  // The caller learns of a failure from the short count alone.
  KErrReport* ignored = nullptr;
  int32_t written = kfio_WriteDirect64(file->handle, offset, source, count, &ignored);
  reportDrop(&ignored);
  return written;
}

int32_t emptyByteWrite(FitFile* file, uint64_t offset, int64_t count, KErrReport** caller) {
  ReportSlot slot(caller);
  if (count <= 0) return 0;
  // One small buffer, written once at the new end: a positioned write past
  // the end leaves the bytes before it reading as zeros, without writing them.
  static constexpr std::array<uint8_t, 512> kZeros{};
  const auto chunk = static_cast<uint32_t>(std::min<int64_t>(count, kZeros.size()));
  const uint64_t last = offset + static_cast<uint64_t>(count) - chunk;
  if (fileBytesWrite(file, last, kZeros.data(), chunk) != static_cast<int32_t>(chunk)) {
    FIT_REPORT(slot.get(), "emptyByteWrite", "File write error");
    return -1;
  }
  return 0;
}

}  // namespace fit
