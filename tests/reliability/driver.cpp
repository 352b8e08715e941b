// A whole host session over one file, as the fault sweeps and the
// nothing-lost tests run it.
#include "reliability/driver.h"

#include "fitFormat.h"
#include "kCommon/kCommon_control.h"
#include "read/read_ahead.h"
#include "support/fit_writer.h"

namespace reliability {
namespace {

// What fitLayerOpen reports about one layer. The layer pointer stays valid until runSession closes
// it, which it does before closing the file.
struct OpenLayer {
  int named = 0;  // position of its name in the session's list
  FitLayer* layer = nullptr;
  int32_t pixelType = 0, width = 0, height = 0, tileWidth = 0, tileHeight = 0;
};

// The array and each name in it are separate host blocks, so the names go first. A null array, as
// after a failed call, is accepted.
void freeNames(char** names, int32_t count) {
  if (!names) return;
  for (int32_t i = 0; i < count; ++i) kmsc_HeapFree(names[i]);
  kmsc_HeapFree(names);
}

// Reads every tile of the layer, announcing them all first with read-ahead on.
void readLayer(int index, const OpenLayer& open, bool readAhead, std::vector<TileRead>& out) {
  // Rounds up so that partly filled edge tiles are read too: width 20 with tiles of 8 gives 27 / 8
  // = 3 columns, height 12 gives 19 / 8 = 2 rows.
  const int32_t across = (open.width + open.tileWidth - 1) / open.tileWidth;
  const int32_t down = (open.height + open.tileHeight - 1) / open.tileHeight;
  // Edge tiles get a full-sized buffer as well. The cast comes first so that the whole product is
  // computed in size_t.
  const size_t bytes = static_cast<size_t>(fittest::bytesPerSample(open.pixelType)) *
                       open.tileWidth * open.tileHeight;
  // The results of the announcements are ignored; only the reads below decide whether a tile
  // failed.
  if (readAhead)
    for (int32_t r = 0; r < down; ++r)
      for (int32_t c = 0; c < across; ++c) fitLayerRasterReadInitiate(open.layer, r, c);
  for (int32_t r = 0; r < down; ++r)
    for (int32_t c = 0; c < across; ++c) {
      TileRead read;
      read.layer = index;
      read.row = r;
      read.column = c;
      // A nonzero fill makes bytes that a successful read left unwritten show up when pixels are
      // compared.
      read.pixels.assign(bytes, 0xAB);
      void* block = read.pixels.data();
      read.result = fitLayerRasterRead(open.layer, r, c, &block);
      // A failed read may leave the fill or partial data behind, so no pixels are kept for it.
      if (read.result != 0) read.pixels.clear();
      out.push_back(std::move(read));
    }
}

}  // namespace

// The opened check matters by itself: when the open fails, both layer counts stay 0 and would
// agree.
bool Session::clean() const {
  if (identified != 0 || !opened || namesResult != 0 || closeResult != 0) return false;
  if (layersOpened != expectedLayers) return false;
  for (const TileRead& t : tiles)
    if (t.result != 0) return false;
  return true;
}

std::string Session::describe() const {
  std::string text = "identify " + std::to_string(identified) + ", open " +
                     (opened ? "ok" : "failed") + ", names " + std::to_string(namesResult) +
                     ", layers " + std::to_string(layersOpened) + "/" +
                     std::to_string(expectedLayers) + ", tiles";
  // Tiles appear in reading order, for example "tiles ok -1 ok" when the second of three failed.
  for (const TileRead& t : tiles) text += t.result == 0 ? " ok" : " " + std::to_string(t.result);
  text += ", close " + std::to_string(closeResult) + ", " + std::to_string(allocations) +
          " allocations, " + std::to_string(directReads) + " direct reads";
  return text;
}

Session runSession(const std::string& path, const std::vector<std::string>& layers,
                   const Way& way) {
  Session s;
  // The host counters are running totals; the values noted here, before the first call on the
  // file, are subtracted at the end.
  const int64_t allocationsBefore = kmsc_TestAllocationCount();
  const int64_t readsBefore = kfio_TestReadDirectCount();
  const int64_t mapsBefore = kfio_TestMmapCount();
  kpmg_SetBooleanPreference("fit", "use_memmap", way.memmap ? 1 : 0);
  fit::gReadAheadSwitch = way.readAhead ? 1 : 0;
  // Begins before the identify step so that its reports are captured too.
  kerr_TestCaptureBegin();

  s.identified = fitFileTitleIdentify(path.c_str());
  if (FitFile* file = fitFileOpen(path.c_str(), way.mode)) {
    s.opened = true;
    int32_t count = 0;
    char** names = nullptr;
    s.namesResult = fitFileLayerNamesGet(file, &count, &names);
    // A wrong number of names counts as a failure even though the call succeeded; -2 marks that
    // case.
    if (s.namesResult == 0 && count != static_cast<int32_t>(layers.size())) s.namesResult = -2;
    freeNames(names, count);

    std::vector<OpenLayer> open;
    for (const std::string& name : layers) {
      OpenLayer o;
      // The position comes from the element's address, so name must stay a reference into layers
      // and not become a copy.
      o.named = static_cast<int>(&name - layers.data());
      int32_t zero = -1;
      // A layer that fails to open is skipped and the session goes on; the failure shows as
      // layersOpened below expectedLayers.
      if (fitLayerOpen(file, name.c_str(), &o.pixelType, &o.width, &o.height, &zero, &o.tileWidth,
                       &o.tileHeight, &o.layer) == 0 &&
          o.layer) {
        open.push_back(o);
      }
    }
    s.layersOpened = static_cast<int>(open.size());
    s.expectedLayers = static_cast<int>(layers.size());
    for (const OpenLayer& o : open) readLayer(o.named, o, way.readAhead, s.tiles);
    // All layers are read before the first is closed, and all are closed before the hook runs and
    // the file closes.
    for (const OpenLayer& o : open) fitLayerClose(o.layer);
    if (way.beforeClose) way.beforeClose();
    s.closeResult = fitFileClose(file);
  }

  fit::gReadAheadSwitch = 0;
  // Counted before the captured text is collected, so that collecting it does not add to the
  // session's allocations; the sweeps compare this number with n to know when to stop.
  s.allocations = kmsc_TestAllocationCount() - allocationsBefore;
  s.directReads = kfio_TestReadDirectCount() - readsBefore;
  s.mapped = kfio_TestMmapCount() > mapsBefore;
  // Disarmed before collecting: the capture is handed over in host memory.
  kmsc_TestFailAllocation(0);
  kfio_TestReset();
  char* text = kerr_TestCaptureEnd();
  if (text) s.printed = text;
  kmsc_HeapFree(text);
  kpmg_SetBooleanPreference("fit", "use_memmap", 0);
  return s;
}

}  // namespace reliability
