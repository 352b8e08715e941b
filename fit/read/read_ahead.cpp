// Per-file read-ahead: making and ending the state, the worker thread, and the
// announce, read and cancel operations while the switch is on.
#include "read/read_ahead.h"

#include <cstring>
#include <limits>

#include "decode/decode.h"
#include "format/geometry.h"
#include "support/locks.h"
#include "support/shared_alloc.h"

namespace fit {

std::atomic<int32_t> gReadAheadSwitch{0};

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// Largest presence table made: 32 MiB holds 16 Mi tiles, far more than any
// real file announces, while a hostile header of 81 bytes could otherwise ask
// for gigabytes.
constexpr int64_t kPresenceTableLimit = int64_t{32} << 20;

// Bytes of one decoded tile of the file, or -1 when that does not fit a
// signed 32-bit size.
int64_t tileBytes(const FitFile* file) {
  const int64_t bytes = channelBlockBytes(*file);
  return bytes > 0 && bytes <= kInt32Max ? bytes : -1;
}

// Makes the request list of a file: its grid as it is now and a zero-filled
// presence table of channels x tiles down x tiles across entries; null, as
// for a failed allocation, when the table would pass kPresenceTableLimit or
// an allocation fails.
FitRequestList* requestListCreate(const FitFile* file) {
  const int64_t channels = file->channelCount;
  const int64_t down = file->tilesDown;
  const int64_t across = file->tilesAcross;
  if (channels < 0 || down < 0 || across < 0) return nullptr;
  // Each factor is below 2^31, so the product of the first two cannot wrap,
  // and the third multiplication is guarded by the division.
  constexpr int64_t kMostEntries = kPresenceTableLimit / sizeof(uint16_t);
  const int64_t planes = channels * down;
  if (across != 0 && planes > kMostEntries / across) return nullptr;
  const int64_t entries = planes * across;
  auto* list = static_cast<FitRequestList*>(sharedAlloc(sizeof(FitRequestList)));
  if (!list) return nullptr;
  if (entries > 0) {
    list->presence = static_cast<uint16_t*>(sharedAlloc(static_cast<size_t>(entries) * 2));
    if (!list->presence) {
      sharedFree(list);
      return nullptr;
    }
    list->channels = static_cast<int32_t>(channels);
    list->tilesDown = static_cast<int32_t>(down);
    list->tilesAcross = static_cast<int32_t>(across);
  }
  return list;
}

int readAheadWorker(void* argument);

// Starts the worker when it has none; the caller holds the list lock, which is
// what keeps two host threads from starting two workers, and a stopped state
// (no list) from getting one.
void workerStartLocked(FitReadAhead* state, FitFile* file) {
  if (!gReadAheadSwitch.load() || state->worker || !state->list || !file) return;
  state->worker = kthr_ThreadCreate(readAheadWorker, file, 0);
}

// Takes the first request that is not done (the first pending one: every
// request before it has been taken), marks it decoding and returns it
// with its lock held; null when there is none. Sets *stopped once the list is
// gone.
FitReadRequest* workerRequestTake(FitReadAhead* state, bool* stopped) {
  MutexGuard listHold(&state->listLock);
  if (!state->list) {
    *stopped = true;
    return nullptr;
  }
  FitReadRequest* request = requestTake(state->list);
  if (!request) return nullptr;
  kthr_MutexLock(&request->lock);
  request->state = kDecoding;
  return request;
}

// Decodes a taken request into a buffer of its own, then marks it done and
// releases its lock; the request is not touched after that.
void workerRequestDecode(FitFile* file, FitReadRequest* request) {
  const int64_t bytes = tileBytes(file);
  request->decodeResult = -1;
  if (bytes > 0) request->tileBuffer = static_cast<uint8_t*>(sharedAlloc(bytes));
  if (request->tileBuffer) {
    request->tileBufferSize = static_cast<int32_t>(bytes);
    MutexGuard decodeHold(&file->decodeLock);
    request->decodeResult =
        fitRasterBlockRead(file, request->channel, request->tileRow, request->tileColumn,
                           reinterpret_cast<void**>(&request->tileBuffer));
  }
  request->state = kDone;
  kthr_MutexUnlock(&request->lock);
}

// The worker of one file. Ending it: readAheadStop removes every request and
// nulls the list under the list lock, then releases the work semaphore once
// and waits on `finished`. The semaphore may hold counts left by removed
// requests, so every pass checks for the missing list before anything else;
// whichever count wakes the worker, it then leaves the loop and releases
// `finished` as its very last act. That release only adds to the word and
// wakes the waiter, and nothing of the file is touched after it, so the close
// may free the state as soon as its wait returns.
int readAheadWorker(void* argument) {
  auto* file = static_cast<FitFile*>(argument);
  FitReadAhead* state = file->readAhead;
  for (;;) {
    kthr_SemaphoreAcquire(&state->work);
    bool stopped = false;
    FitReadRequest* request = workerRequestTake(state, &stopped);
    if (stopped) break;
    if (request) workerRequestDecode(file, request);
  }
  kthr_SemaphoreRelease(&state->finished);
  return 0;
}

// Decodes tile (r, c) of the layer in the calling thread. Called with the list
// lock held in listHold; the decode lock is taken before the list lock goes,
// so that no decode of the file can slip in between.
int32_t directDecode(FitLayer* layer, int32_t r, int32_t c, void** pixelBlock,
                     MutexGuard& listHold) {
  MutexGuard decodeHold(&layer->file->decodeLock);
  listHold.unlock();
  return fitRasterBlockRead(layer->file, layer->channel, r, c, pixelBlock);
}

}  // namespace

void readAheadCreate(FitFile* file) {
  if (!file || file->readAhead || !gReadAheadSwitch.load()) return;
  auto* state = static_cast<FitReadAhead*>(sharedAlloc(sizeof(FitReadAhead)));
  if (!state) return;
  // Without a list (a table past the bound, or no memory for it) nothing is
  // announced and no worker starts, and every read decodes at once.
  state->list = requestListCreate(file);
  file->readAhead = state;
}

void readAheadStart(FitReadAhead* state, FitFile* file) {
  if (!state || !gReadAheadSwitch.load()) return;
  MutexGuard listHold(&state->listLock);
  workerStartLocked(state, file);
}

void readAheadStop(FitReadAhead* state) {
  if (!state) return;
  KThreadHandle worker = nullptr;
  {
    MutexGuard listHold(&state->listLock);
    if (state->list) requestListFree(state->list);
    state->list = nullptr;
    worker = state->worker;
    state->worker = nullptr;
  }
  // Wake the worker so that it sees the list gone, and wait for its last act
  // (see readAheadWorker). A file whose worker never started has nothing to wait for.
  if (worker) {
    kthr_SemaphoreRelease(&state->work);
    kthr_SemaphoreAcquire(&state->finished);
  }
}

void readAheadFree(FitFile* file) {
  if (!file || !file->readAhead) return;
  readAheadStop(file->readAhead);
  sharedFree(file->readAhead);
  file->readAhead = nullptr;
}

int32_t readDirect(FitLayer* layer, int32_t r, int32_t c, void** pixelBlock) {
  MutexGuard decodeHold(&layer->file->decodeLock);
  return fitRasterBlockRead(layer->file, layer->channel, r, c, pixelBlock);
}

bool readAheadActive(const FitFile* file) {
  return file && file->readAhead && gReadAheadSwitch.load();
}

void readAheadInitiate(FitLayer* layer, int32_t r, int32_t c) {
  FitReadAhead* state = layer->file->readAhead;
  MutexGuard listHold(&state->listLock);
  FitRequestList* list = state->list;
  if (!list) return;
  workerStartLocked(state, layer->file);
  // A tile with a request in any state, or a position outside the table, is not announced again.
  if (requestSlot(list, layer->channel, r, c) < 0 || requestFind(list, layer->channel, r, c)) {
    return;
  }
  // Without a request record or room in the index the announcement is dropped.
  FitReadRequest* request = requestCreate(layer->channel, r, c);
  if (!request) return;
  if (!requestAppend(list, request)) return requestFree(request);
  kthr_SemaphoreRelease(&state->work);
}

int32_t readAheadRead(FitLayer* layer, int32_t r, int32_t c, void** pixelBlock) {
  FitFile* file = layer->file;
  FitReadAhead* state = file->readAhead;
  MutexGuard listHold(&state->listLock);
  FitRequestList* list = state->list;
  if (!list) return directDecode(layer, r, c, pixelBlock, listHold);
  workerStartLocked(state, file);
  FitReadRequest* request = requestFind(list, layer->channel, r, c);
  if (!request) return directDecode(layer, r, c, pixelBlock, listHold);

  // The worker holds the request lock for its whole decode, so this waits for
  // a decode under way; after it the request is pending or done.
  kthr_MutexLock(&request->lock);
  if (request->state != kDone || !request->tileBuffer) {
    // Not started, or the worker had no memory for the tile (a silent failure
    // there): take it away from the worker and decode it here.
    kthr_MutexUnlock(&request->lock);
    requestDelete(list, request);
    return directDecode(layer, r, c, pixelBlock, listHold);
  }
  // Out of the list, nobody else can reach it, so the copy needs no list lock.
  requestUnlink(list, request);
  listHold.unlock();
  if (request->tileBufferSize > 0) {
    std::memcpy(*pixelBlock, request->tileBuffer, static_cast<size_t>(request->tileBufferSize));
  }
  const int32_t result = request->decodeResult;
  kthr_MutexUnlock(&request->lock);
  requestFree(request);
  return result;
}

void readAheadCancel(FitLayer* layer, int32_t r, int32_t c) {
  FitReadAhead* state = layer->file->readAhead;
  MutexGuard listHold(&state->listLock);
  if (!state->list) return;
  // A request under decode is waited for, then its tile is thrown away.
  if (FitReadRequest* request = requestFind(state->list, layer->channel, r, c)) {
    requestDelete(state->list, request);
  }
}

}  // namespace fit
