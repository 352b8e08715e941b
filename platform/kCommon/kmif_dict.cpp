// Dictionaries of self-describing designs, encoded as JSON.
#include <cstring>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kCommon/kCommon_control.h"

namespace {

// Collects deep copies of designs in a dictionary and encodes them as one JSON object whose array
// keeps the order of adding. The caller keeps ownership of each design it adds and may change or
// free it afterwards. Failures in adding and encoding, exceptions included, become reports in the
// caller's slot.
struct DesignCopy {
  int32_t kind;
  std::string name;
  std::vector<double> values;
};

void report(KErrReport** slot, const char* routine, int line, const char* message) {
  // A null slot drops the message; otherwise the report already there is passed on to the new
  // one's creation.
  if (slot != nullptr)
    *slot = kerr_CreateErrorReport(routine, line, 2, *slot, "%s", message, nullptr);
}

}  // namespace

// The record lives on the host heap so that a leaked dictionary shows in the
// live-block count and a failing allocation reaches its creation.
struct KMifDictionary {
  std::vector<DesignCopy> designs;
};

extern "C" {

KHOST_API KMifDictionary* kmif_DictionaryCreate(KErrReport** slot) {
  void* memory = kmsc_HeapCalloc(1, sizeof(KMifDictionary));
  if (memory == nullptr) {
    report(slot, "kmif_DictionaryCreate", __LINE__, "Cannot allocate a dictionary");
    return nullptr;
  }
  // Constructed in place on the host heap, so it must be released through kmif_DictionaryDestroy,
  // not with delete.
  return new (memory) KMifDictionary();
}

KHOST_API void kmif_DictionaryAddDesign(KMifDictionary* dictionary, const KMifDesign* design,
                                        KErrReport** slot) {
  // A null values pointer is accepted only with a count of 0, which gives an empty vector.
  if (dictionary == nullptr || design == nullptr || design->valueCount < 0 ||
      (design->valueCount > 0 && design->values == nullptr)) {
    report(slot, "kmif_DictionaryAddDesign", __LINE__, "Invalid dictionary or design");
    return;
  }
  try {
    DesignCopy copy{design->kind, design->name != nullptr ? design->name : "",
                    std::vector<double>(design->values, design->values + design->valueCount)};
    dictionary->designs.push_back(std::move(copy));
  } catch (const std::exception&) {
    report(slot, "kmif_DictionaryAddDesign", __LINE__, "Cannot add the design");
  }
}

KHOST_API char* kmif_DictionaryEncodeToString(const KMifDictionary* dictionary, KErrReport** slot) {
  if (dictionary == nullptr) {
    report(slot, "kmif_DictionaryEncodeToString", __LINE__, "Invalid dictionary");
    return nullptr;
  }
  std::string text;
  try {
    nlohmann::json designs = nlohmann::json::array();
    for (const DesignCopy& design : dictionary->designs) {
      designs.push_back({{"kind", design.kind}, {"name", design.name}, {"values", design.values}});
    }
    // Throws if a name is not valid UTF-8, and the handler below reports it. One design gives
    // {"designs":[{"kind":1,"name":"affine","values":[1.0]}]}.
    text = nlohmann::json{{"designs", designs}}.dump();
  } catch (const std::exception& failure) {
    report(slot, "kmif_DictionaryEncodeToString", __LINE__, failure.what());
    return nullptr;
  }
  // The copy outlives the local string and belongs to the caller, who frees it with kmsc_HeapFree.
  char* encoded = kstr_Duplicate(text.c_str());
  if (encoded == nullptr) {
    report(slot, "kmif_DictionaryEncodeToString", __LINE__, "Cannot allocate the encoding");
  }
  return encoded;
}

KHOST_API void kmif_DictionaryDestroy(KMifDictionary* dictionary) {
  if (dictionary == nullptr) return;
  // The destructor frees the copied designs first, because kmsc_HeapFree releases only the raw
  // block.
  dictionary->~KMifDictionary();
  kmsc_HeapFree(dictionary);
}

KHOST_API void kmif_DesignDestroy(KMifDesign* design) {
  if (design == nullptr) return;
  // Name and values must be host heap blocks of their own; either may be null, as in a half-built
  // design.
  kmsc_HeapFree(design->name);
  kmsc_HeapFree(design->values);
  kmsc_HeapFree(design);
}

}  // extern "C"
