#include "io/views.h"

#include <cstring>

#include "format/geometry.h"
#include "kCommon.h"
#include "support/report.h"
#include "support/shared_alloc.h"

namespace fit {
namespace {

// A file keeps at most this many mapped windows at once.
constexpr int kMaxViews = 2;

FitMappedView* nextView(const FitMappedView* view) {
  return reinterpret_cast<FitMappedView*>(view->links.next);
}

void unlinkView(FitFile* file, FitMappedView* view) {
  auto* prev = reinterpret_cast<FitMappedView*>(view->links.prev);
  FitMappedView* next = nextView(view);
  if (prev) {
    prev->links.next = view->links.next;
  } else {
    file->views = next;
  }
  if (next) next->links.prev = view->links.prev;
  view->links.next = view->links.prev = nullptr;
}

void pushFront(FitFile* file, FitMappedView* view) {
  view->links.prev = nullptr;
  view->links.next = file->views ? &file->views->links : nullptr;
  if (file->views) file->views->links.prev = &view->links;
  file->views = view;
}

// Unmaps one view and frees its record; the host's result is not examined.
void viewUnmap(FitMappedView* view) {
  KErrReport* report = nullptr;
  kfio_Munmap64(view->address, view->length, &report);
  reportDrop(&report);
  sharedFree(view);
}

}  // namespace

FitMappedView* viewCovering(const FitFile* file, uint64_t offset, uint64_t count) {
  // Offsets and counts are below 2^63, so the ends cannot wrap.
  const uint64_t end = offset + count;
  for (FitMappedView* view = file->views; view; view = nextView(view)) {
    if (view->fileOffset <= offset && view->fileOffset + view->length >= end) return view;
  }
  return nullptr;
}

void windowMap(FitFile* file, uint32_t w) {
  int views = 0;
  FitMappedView* last = nullptr;
  for (FitMappedView* view = file->views; view; view = nextView(view)) {
    if (view->window == static_cast<int32_t>(w)) {
      if (view != file->views) {
        unlinkView(file, view);
        pushFront(file, view);
      }
      return;
    }
    ++views;
    last = view;
  }
  // Give up the least recently used view first, so a failed mapping leaves one.
  if (views >= kMaxViews && last) {
    unlinkView(file, last);
    viewUnmap(last);
  }

  const int64_t offset = windowOffset(*file, w);
  if (offset < 0 || offset >= file->fileSize) return;
  int64_t length = windowBytes(*file);
  if (length > file->fileSize - offset) length = file->fileSize - offset;
  if (length <= 0) return;

  auto* view = static_cast<FitMappedView*>(sharedAlloc(sizeof(FitMappedView)));
  if (!view) return;  // no record: the window is read directly
  view->window = static_cast<int32_t>(w);
  view->fileOffset = static_cast<uint64_t>(offset);
  view->length = static_cast<uint64_t>(length);

  // A failed mapping is silent; reads of the window go to the file and the
  // next decode in it tries again.
  KErrReport* report = nullptr;
  void* address =
      kfio_Mmap64(file->handle, &view->fileOffset, &view->length, file->writable ? 1 : 0, &report);
  reportDrop(&report);
  if (address == reinterpret_cast<void*>(intptr_t{-1})) {
    sharedFree(view);
    return;
  }
  view->address = static_cast<uint8_t*>(address);
  pushFront(file, view);
}

bool viewPagesLost(FitFile* file, FitMappedView* view) {
  if (!kfio_MmapPagesLost(view->address)) return false;
  file->changedUnderRead = 1;
  unlinkView(file, view);
  viewUnmap(view);
  return true;
}

void viewsRelease(FitFile* file) {
  FitMappedView* view = file->views;
  file->views = nullptr;
  while (view) {
    FitMappedView* next = nextView(view);
    viewUnmap(view);
    view = next;
  }
}

}  // namespace fit
