// The map-to-pixel transform export: the affine transform of the file's
// coordinate space, handed to the host in its encoded form.
#include "georef/transform.h"

#include <cstdint>

#include "fitFormat.h"
#include "kCommon.h"
#include "kPrj.h"
#include "kraster.h"
#include "layer/fit_layer.h"
#include "support/report.h"

namespace {

constexpr const char* kRoutine = "fitLayerMapToPixelTransformRead";

// The nine out-parameters of the export.
struct TransformOut {
  char** projection;
  char** units;
  int32_t* count;
  void*** first;
  void*** second;
  void** block;
  char*** encoded;
  char*** names;

  bool complete() const {
    return projection && units && count && first && second && block && encoded && names;
  }
  void clear() const {
    *projection = nullptr;
    *units = nullptr;
    *count = 0;
    *first = nullptr;
    *second = nullptr;
    *block = nullptr;
    *encoded = nullptr;
    *names = nullptr;
  }
  // Frees what a failed call made for the host, entries below n first.
  void release(int32_t n) const {
    for (int32_t i = 0; i < n; ++i) {
      if (*first) kmsc_HeapFree((*first)[i]);
      if (*second) kmsc_HeapFree((*second)[i]);
      if (*encoded) kmsc_HeapFree((*encoded)[i]);
      if (*names) kmsc_HeapFree((*names)[i]);
    }
    kmsc_HeapFree(*projection);
    kmsc_HeapFree(*units);
    kmsc_HeapFree(*first);
    kmsc_HeapFree(*second);
    kmsc_HeapFree(*block);
    kmsc_HeapFree(*encoded);
    kmsc_HeapFree(*names);
    clear();
  }
};

// Encodes each design alone in a dictionary and copies its name; false after
// a report in slot, leaving a dictionary that failed midway in *dictionary.
bool designsEncode(KMifDesign** designs, int32_t n, const TransformOut& out,
                   KMifDictionary** dictionary, KErrReport** slot) {
  for (int32_t i = 0; i < n; ++i) {
    *dictionary = kmif_DictionaryCreate(slot);
    if (*slot) {
      FIT_REPORT(slot, kRoutine, "kmif_DictionaryCreate failed");
      return false;
    }
    kmif_DictionaryAddDesign(*dictionary, designs[i], slot);
    if (*slot) {
      FIT_REPORT(slot, kRoutine, "kmif_DictionaryAddDesign failed");
      return false;
    }
    (*out.encoded)[i] = kmif_DictionaryEncodeToString(*dictionary, slot);
    if (*slot) {
      FIT_REPORT(slot, kRoutine, "kmif_DictionaryEncodeToString failed");
      return false;
    }
    (*out.names)[i] = designs[i] ? kstr_Duplicate(designs[i]->name) : nullptr;
    if (!(*out.names)[i]) {
      FIT_REPORT(slot, kRoutine, "No memory");
      return false;
    }
    kmif_DictionaryDestroy(*dictionary);
    *dictionary = nullptr;
  }
  return true;
}

// Builds everything handed to the host; false after a report in slot.
bool transformDescribe(const FitFile* file, const TransformOut& out, KXForm** transform,
                       KMifDesign*** designs, int32_t* n, KMifDictionary** dictionary,
                       KErrReport** slot) {
  fit::Coefficients c;
  if (!fit::transformCoefficients(file->coordinateSpace, file->width, file->height, &c)) {
    FIT_REPORT(slot, kRoutine, "Unsupported coordinate space %d", file->coordinateSpace);
    return false;
  }
  *transform = kxfr_XFormCreateUsingCoeffs(c[0], c[1], c[2], c[3], c[4], c[5], slot);
  if (*slot) {
    FIT_REPORT(slot, kRoutine, "kxfr_XFormCreateUsingCoeffs failed");
    return false;
  }
  kxfr_XFormConvertToMIF(*transform, n, out.first, out.second, out.block, designs, slot);
  // A count without its designs is taken as a failed conversion too.
  if (*slot || *n < 0 || (*n > 0 && !*designs)) {
    if (*n < 0) *n = 0;
    FIT_REPORT(slot, kRoutine, "kxfr_XFormConvertToMIF failed");
    return false;
  }
  *out.encoded = static_cast<char**>(kmsc_HeapCalloc(*n, sizeof(char*)));
  *out.names = static_cast<char**>(kmsc_HeapCalloc(*n, sizeof(char*)));
  if (*n > 0 && (!*out.encoded || !*out.names)) {
    FIT_REPORT(slot, kRoutine, "No memory");
    return false;
  }
  if (!designsEncode(*designs, *n, out, dictionary, slot)) return false;
  *out.count = *n;
  *out.projection = kstr_Duplicate(kprj_ProjectionNameUnknown());
  *out.units = kstr_Duplicate(kprj_UnitsNameOther());
  if (!*out.projection || !*out.units) {
    FIT_REPORT(slot, kRoutine, "No memory");
    return false;
  }
  return true;
}

// Frees the transform; a failure is told at severity 0 and changes nothing else.
void transformFree(KXForm** transform) {
  KErrReport* slot = nullptr;
  kxfr_XFormFree(transform, &slot);
  if (!slot) return;
  KErrReport* told = kerr_ErrorReportDuplicate(slot);
  fit::reportAdd(&told, kRoutine, __LINE__, 0, "kxfr_XFormFree failed");
  fit::reportFlush(&told);
  fit::reportDrop(&slot);
}

}  // namespace

extern "C" {

int fitLayerMapToPixelTransformRead(FitLayer* layer, char** projection, char** units,
                                    int32_t* count, void*** first, void*** second, void** block,
                                    char*** encoded, char*** names) {
  const TransformOut out{projection, units, count, first, second, block, encoded, names};
  if (!out.complete()) return -1;
  out.clear();
  if (!layer || !layer->file) return -1;

  KErrReport* report = nullptr;
  KXForm* transform = nullptr;
  KMifDesign** designs = nullptr;
  KMifDictionary* dictionary = nullptr;
  int32_t n = 0;
  int result = -1;
  if (transformDescribe(layer->file, out, &transform, &designs, &n, &dictionary, &report)) {
    result = 0;
  } else {
    fit::reportFlush(&report);
    out.release(n);
  }
  // The designs and the transform live only for the call, whatever its outcome.
  for (int32_t i = 0; designs && i < n; ++i) kmif_DesignDestroy(designs[i]);
  kmsc_HeapFree(designs);
  transformFree(&transform);
  kmif_DictionaryDestroy(dictionary);
  return result;
}

}  // extern "C"
