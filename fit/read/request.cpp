// The request records of a file's read-ahead list and its presence table.
// Every routine here runs with the file's list lock held by its caller.
#include "read/read_ahead.h"
#include "support/locks.h"
#include "support/shared_alloc.h"

namespace fit {

int64_t requestSlot(const FitRequestList* list, int32_t channel, int32_t r, int32_t c) {
  if (channel < 0 || channel >= list->channels || r < 0 || r >= list->tilesDown || c < 0 ||
      c >= list->tilesAcross) {
    return -1;
  }
  return (int64_t{channel} * list->tilesDown + r) * list->tilesAcross + c;
}

namespace {

void presenceSet(FitRequestList* list, const FitReadRequest* request, uint16_t value) {
  const int64_t index = requestSlot(list, request->channel, request->tileRow, request->tileColumn);
  if (index >= 0) list->presence[index] = value;
}

}  // namespace

FitReadRequest* requestCreate(int32_t channel, int32_t r, int32_t c) {
  auto* request = static_cast<FitReadRequest*>(sharedAlloc(sizeof(FitReadRequest)));
  if (!request) return nullptr;
  request->channel = channel;
  request->tileRow = r;
  request->tileColumn = c;
  request->state = kPending;
  kthr_MutexCreate(&request->lock);
  return request;
}

void requestAppend(FitRequestList* list, FitReadRequest* request) {
  request->next = nullptr;
  if (list->tail) {
    list->tail->next = request;
  } else {
    list->head = request;
  }
  list->tail = request;
  presenceSet(list, request, 1);
}

FitReadRequest* requestFind(FitRequestList* list, int32_t channel, int32_t r, int32_t c) {
  const int64_t index = requestSlot(list, channel, r, c);
  if (index < 0 || list->presence[index] == 0) return nullptr;
  for (FitReadRequest* request = list->head; request; request = request->next) {
    if (request->channel == channel && request->tileRow == r && request->tileColumn == c) {
      return request;
    }
  }
  return nullptr;
}

void requestUnlink(FitRequestList* list, FitReadRequest* request) {
  FitReadRequest* previous = nullptr;
  for (FitReadRequest* at = list->head; at; previous = at, at = at->next) {
    if (at != request) continue;
    (previous ? previous->next : list->head) = request->next;
    if (list->tail == request) list->tail = previous;
    request->next = nullptr;
    presenceSet(list, request, 0);
    return;
  }
}

void requestFree(FitReadRequest* request) {
  kthr_MutexDestroy(&request->lock);
  sharedFree(request->tileBuffer);
  sharedFree(request);
}

void requestDelete(FitRequestList* list, FitReadRequest* request) {
  {
    // Waits here while the worker decodes the request.
    MutexGuard hold(&request->lock);
    requestUnlink(list, request);
  }
  requestFree(request);
}

}  // namespace fit
