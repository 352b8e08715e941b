// The request records of a file's read-ahead list, its presence table and its
// index. Every routine here runs with the file's list lock held by its caller.
//
// The list is doubly linked, so a request leaves it without a walk, and the
// index is a table of buckets chained through the requests themselves, so
// finding one costs a bucket's short chain. The index grows with the requests
// that are listed, never with the header's grid, stops growing at
// kMostIndexBits (past that its chains get longer, but no allocation does),
// and is freed whenever the list empties.
#include <cstddef>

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

// 64 buckets for the first request; at most 2^20 (8 MiB of bucket heads on a
// 64-bit machine), which keeps chains at 16 on average even when every entry
// of the largest presence table has a request.
constexpr int32_t kFirstIndexBits = 6;
constexpr int32_t kMostIndexBits = 20;

int64_t slotOf(const FitRequestList* list, const FitReadRequest* request) {
  return requestSlot(list, request->channel, request->tileRow, request->tileColumn);
}

// Fibonacci hashing: slots of neighbouring tiles spread over all buckets.
size_t bucketOf(int64_t slot, int32_t bits) {
  return static_cast<size_t>((static_cast<uint64_t>(slot) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

FitReadRequest** indexMake(int32_t bits) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the index holds pointers, a slot a pointer's size.
  return static_cast<FitReadRequest**>(sharedAlloc(sizeof(FitReadRequest*) << bits));
}

void indexInsert(FitReadRequest** index, int32_t bits, int64_t slot, FitReadRequest* request) {
  FitReadRequest*& bucket = index[bucketOf(slot, bits)];
  request->indexNext = bucket;
  bucket = request;
}

void indexRemove(FitRequestList* list, int64_t slot, FitReadRequest* request) {
  for (FitReadRequest** link = &list->index[bucketOf(slot, list->indexBits)]; *link;
       link = &(*link)->indexNext) {
    if (*link != request) continue;
    *link = request->indexNext;
    request->indexNext = nullptr;
    return;
  }
}

// Makes sure the index has a bucket table, doubling it once it holds as many
// requests as buckets; a table that cannot be doubled stays as it is. False
// only when there is no table at all.
bool indexMakeRoom(FitRequestList* list) {
  const bool full = list->index && list->requests >= (int64_t{1} << list->indexBits);
  if (list->index && (!full || list->indexBits >= kMostIndexBits)) return true;
  const int32_t bits = list->index ? list->indexBits + 1 : kFirstIndexBits;
  FitReadRequest** grown = indexMake(bits);
  if (!grown) return list->index != nullptr;
  for (FitReadRequest* request = list->head; request; request = request->next) {
    indexInsert(grown, bits, slotOf(list, request), request);
  }
  sharedFree(list->index);
  list->index = grown;
  list->indexBits = bits;
  return true;
}

void indexFree(FitRequestList* list) {
  sharedFree(list->index);
  list->index = nullptr;
  list->indexBits = 0;
}

void presenceSet(FitRequestList* list, int64_t slot, uint16_t value) {
  if (slot >= 0) list->presence[slot] = value;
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

bool requestAppend(FitRequestList* list, FitReadRequest* request) {
  const int64_t slot = slotOf(list, request);
  if (slot < 0 || !indexMakeRoom(list)) return false;
  indexInsert(list->index, list->indexBits, slot, request);
  request->next = nullptr;
  request->previous = list->tail;
  (list->tail ? list->tail->next : list->head) = request;
  list->tail = request;
  if (!list->firstPending) list->firstPending = request;
  ++list->requests;
  presenceSet(list, slot, 1);
  return true;
}

FitReadRequest* requestFind(FitRequestList* list, int32_t channel, int32_t r, int32_t c) {
  const int64_t slot = requestSlot(list, channel, r, c);
  if (slot < 0 || list->presence[slot] == 0 || !list->index) return nullptr;
  for (FitReadRequest* request = list->index[bucketOf(slot, list->indexBits)]; request;
       request = request->indexNext) {
    if (request->channel == channel && request->tileRow == r && request->tileColumn == c) {
      return request;
    }
  }
  return nullptr;
}

void requestUnlink(FitRequestList* list, FitReadRequest* request) {
  const int64_t slot = slotOf(list, request);
  indexRemove(list, slot, request);
  (request->previous ? request->previous->next : list->head) = request->next;
  (request->next ? request->next->previous : list->tail) = request->previous;
  if (list->firstPending == request) list->firstPending = request->next;
  request->next = request->previous = nullptr;
  presenceSet(list, slot, 0);
  // An empty list gives its index back, so that what a burst of announcements
  // grew is not kept for the file's whole life.
  if (--list->requests == 0) indexFree(list);
}

FitReadRequest* requestTake(FitRequestList* list) {
  FitReadRequest* request = list->firstPending;
  if (request) list->firstPending = request->next;
  return request;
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

void requestListFree(FitRequestList* list) {
  while (list->head) requestDelete(list, list->head);
  indexFree(list);
  sharedFree(list->presence);
  sharedFree(list);
}

}  // namespace fit
