// Per-file read-ahead: the request list, its worker thread, and the three
// read operations with the switch on.
#pragma once

#include <atomic>
#include <cstdint>

#include "kthrlib.h"
#include "layer/fit_layer.h"

namespace fit {

// The process-wide read-ahead switch: 0 at load, set to 1 by the title query
// when "VORKA_FIT_USE_THREADS" exists, never cleared. Atomic so that host
// threads may read it while another sets it.
extern std::atomic<int32_t> gReadAheadSwitch;

struct FitReadRequest {
  FitReadRequest* next;       // next request in announcement order
  FitReadRequest* previous;   // the one before, so that unlinking needs no walk
  FitReadRequest* indexNext;  // next request in the same bucket of the list's index
  int32_t channel;
  int32_t tileRow;
  int32_t tileColumn;
  uint8_t* tileBuffer;     // decoded pixels; null until the worker starts on it
  int32_t tileBufferSize;  // bytes in tileBuffer
  int32_t decodeResult;    // 0 success, -1 failure
  int32_t state;           // kPending, kDecoding, kDone
  KMutex lock;             // held by the worker for the whole decode
};

inline constexpr int32_t kPending = 1;
inline constexpr int32_t kDecoding = 2;
inline constexpr int32_t kDone = 3;

// The requests of one file in announcement order, and what finds them without
// a walk: the presence table answers whether a tile has a request, the index
// (buckets keyed by the tile's presence slot) which request it is, and
// firstPending where the worker goes on. Every request before firstPending
// has been taken by the worker, every request from it on is pending.
struct FitRequestList {
  FitReadRequest* head;          // requests in announcement order
  FitReadRequest* tail;          // last request, so that announcing is O(1)
  FitReadRequest* firstPending;  // first request the worker has not taken, or null
  int32_t tilesAcross;
  int32_t tilesDown;
  int32_t channels;        // channels the presence table was sized for
  uint16_t* presence;      // 1 while a request for (channel, row, column) is listed
  FitReadRequest** index;  // 2^indexBits bucket heads, null until the first request
  int32_t indexBits;
  int64_t requests;  // requests listed, which the index grows by
};

struct FitReadAhead {
  KThreadHandle worker;  // 0 until started
  KSemaphore work;       // one count per request made
  KMutex listLock;       // the decode lock is the file's own (FitFile::decodeLock)
  FitRequestList* list;  // null once stopped
  KSemaphore finished;   // released by the worker as its last act (see readAheadWorker)
};

// Makes the file's read-ahead state, without a request list when the list
// cannot be made (nothing is announced then); leaves it null when the state
// itself cannot be made.
void readAheadCreate(FitFile* file);
// Starts the file's worker when the switch is on and it has none.
void readAheadStart(FitReadAhead* state, FitFile* file);
// Removes every request (waiting for a decode under way) and ends the worker.
void readAheadStop(FitReadAhead* state);
// Stops the file's read-ahead (readAheadStop) and frees its state.
void readAheadFree(FitFile* file);

// Index of (channel, r, c) in the list's presence table, or -1 outside it.
int64_t requestSlot(const FitRequestList* list, int32_t channel, int32_t r, int32_t c);
// A new pending request with its own lock, or null.
FitReadRequest* requestCreate(int32_t channel, int32_t r, int32_t c);
// Puts request at the tail of list, marks its presence and indexes it; false,
// with nothing changed, when the list has no index and none can be made.
bool requestAppend(FitRequestList* list, FitReadRequest* request);
// The listed request for (channel, r, c), or null.
FitReadRequest* requestFind(FitRequestList* list, int32_t channel, int32_t r, int32_t c);
// Unlinks and frees request, waiting while the worker decodes it.
void requestDelete(FitRequestList* list, FitReadRequest* request);
// Takes request out of list and clears its presence entry; the caller holds the
// list lock and frees the request later with requestFree.
void requestUnlink(FitRequestList* list, FitReadRequest* request);
// Ends the request's lock and frees its tile buffer and record; nobody may hold
// or wait on the lock any more.
void requestFree(FitReadRequest* request);
// The first request in list order that the worker has not taken, now passed
// by the list's cursor, or null; the caller marks it decoding under the list lock.
FitReadRequest* requestTake(FitRequestList* list);
// Deletes every request of list (requestDelete, in list order) and frees the
// list with its presence table and index.
void requestListFree(FitRequestList* list);

// Decodes tile (r, c) of the layer at once, under its file's decode lock: the
// read of a file without read-ahead.
int32_t readDirect(FitLayer* layer, int32_t r, int32_t c, void** pixelBlock);
// True when the file has read-ahead state and the switch is on.
bool readAheadActive(const FitFile* file);
// The announce, read and cancel operations; call them only for a layer whose
// file has read-ahead active (the exports test it once).
void readAheadInitiate(FitLayer* layer, int32_t r, int32_t c);
int32_t readAheadRead(FitLayer* layer, int32_t r, int32_t c, void** pixelBlock);
void readAheadCancel(FitLayer* layer, int32_t r, int32_t c);

}  // namespace fit
