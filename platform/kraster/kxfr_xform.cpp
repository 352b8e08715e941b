// Affine transforms of six coefficients, and their description as designs.
#include <atomic>
#include <cstring>

#include "kraster.h"
#include "kraster/kraster_control.h"

// Creates, describes and frees affine transforms kept as six doubles on the host heap. A
// description is built from separate copies in a local record and handed over only once every
// piece exists, so the caller gets all of it or none. What is handed over belongs to the caller
// and stays valid after the transform is freed.
struct KXForm {
  double coefficients[6];
};

namespace {

constexpr char kDesignName[] = "affine";

// One-shot flag shared by the whole process: a test sets it and the next free of a non-null
// transform clears it.
std::atomic<bool> failNextFree{false};

void report(KErrReport** slot, int line, const char* message) {
  if (slot != nullptr) {
    *slot =
        kerr_CreateErrorReport("kxfr_XFormConvertToMIF", line, 2, *slot, "%s", message, nullptr);
  }
}

// What ConvertToMIF hands out; freed piece by piece when any part is missing.
struct Description {
  void** first = nullptr;
  void** second = nullptr;
  void* block = nullptr;
  KMifDesign** designs = nullptr;

  void release() {
    // The inner blocks go before the arrays that hold their only pointers. The arrays are checked
    // because they are dereferenced here; kmsc_HeapFree itself accepts null.
    if (first != nullptr) kmsc_HeapFree(first[0]);
    if (second != nullptr) kmsc_HeapFree(second[0]);
    if (designs != nullptr) kmif_DesignDestroy(designs[0]);
    kmsc_HeapFree(first);
    kmsc_HeapFree(second);
    kmsc_HeapFree(block);
    kmsc_HeapFree(designs);
    *this = Description{};
  }
};

// The design holding the six coefficients under the name "affine".
KMifDesign* makeDesign(const KXForm* transform) {
  // Zeroed memory leaves name and values null until they are set.
  auto* design = static_cast<KMifDesign*>(kmsc_HeapCalloc(1, sizeof(KMifDesign)));
  if (design == nullptr) return nullptr;
  design->kind = 1;
  design->valueCount = 6;
  // The size includes the terminator: 7 bytes for "affine".
  design->name = static_cast<char*>(kmsc_MemDup(kDesignName, sizeof kDesignName));
  design->values =
      static_cast<double*>(kmsc_MemDup(transform->coefficients, sizeof transform->coefficients));
  // Both copies are attempted before this check; kmif_DesignDestroy frees whichever one succeeded
  // along with the design.
  if (design->name == nullptr || design->values == nullptr) {
    kmif_DesignDestroy(design);
    return nullptr;
  }
  return design;
}

}  // namespace

extern "C" {

KHOST_API KXForm* kxfr_XFormCreateUsingCoeffs(double c0, double c1, double c2, double c3, double c4,
                                              double c5, KErrReport** slot) {
  // The caller releases the result with kxfr_XFormFree.
  auto* transform = static_cast<KXForm*>(kmsc_HeapCalloc(1, sizeof(KXForm)));
  if (transform == nullptr) {
    if (slot != nullptr) {
      *slot = kerr_CreateErrorReport("kxfr_XFormCreateUsingCoeffs", __LINE__, 2, *slot, "%s",
                                     "Cannot allocate the transform", nullptr);
    }
    return nullptr;
  }
  *transform = KXForm{{c0, c1, c2, c3, c4, c5}};
  return transform;
}

KHOST_API void kxfr_XFormConvertToMIF(const KXForm* transform, int32_t* count, void*** first,
                                      void*** second, void** block, KMifDesign*** designs,
                                      KErrReport** slot) {
  // Cleared before any check, so every failing return leaves a count of 0 and null pointers in the
  // destinations that were given.
  if (count != nullptr) *count = 0;
  if (first != nullptr) *first = nullptr;
  if (second != nullptr) *second = nullptr;
  if (block != nullptr) *block = nullptr;
  if (designs != nullptr) *designs = nullptr;
  if (transform == nullptr || count == nullptr || first == nullptr || second == nullptr ||
      block == nullptr || designs == nullptr) {
    report(slot, __LINE__, "Invalid transform or destination");
    return;
  }
  // One design; the first list names it, the second holds its coefficients,
  // the block records the count of coefficients.
  Description made;
  // Each piece is tried even if an earlier one failed, and one check below covers them all. The
  // zeroed arrays hold null until filled, so release can run on any partial result.
  made.first = static_cast<void**>(kmsc_HeapCalloc(1, sizeof(void*)));
  if (made.first != nullptr) made.first[0] = kmsc_MemDup(kDesignName, sizeof kDesignName);
  made.second = static_cast<void**>(kmsc_HeapCalloc(1, sizeof(void*)));
  if (made.second != nullptr) {
    made.second[0] = kmsc_MemDup(transform->coefficients, sizeof transform->coefficients);
  }
  made.block = kmsc_HeapCalloc(1, sizeof(int32_t));
  if (made.block != nullptr) *static_cast<int32_t*>(made.block) = 6;
  made.designs = static_cast<KMifDesign**>(kmsc_HeapCalloc(1, sizeof(KMifDesign*)));
  if (made.designs != nullptr) made.designs[0] = makeDesign(transform);
  // Each array is tested before its element, since reading the element of a missing array would
  // dereference null.
  if (made.first == nullptr || made.first[0] == nullptr || made.second == nullptr ||
      made.second[0] == nullptr || made.block == nullptr || made.designs == nullptr ||
      made.designs[0] == nullptr) {
    made.release();
    report(slot, __LINE__, "Cannot allocate the transform description");
    return;
  }
  *count = 1;
  *first = made.first;
  *second = made.second;
  *block = made.block;
  *designs = made.designs;
}

KHOST_API void kxfr_XFormFree(KXForm** transform, KErrReport** slot) {
  if (transform == nullptr) return;
  // The null test comes first, so freeing a null transform leaves the flag armed. With a null slot
  // the flag is still used up, but nothing is reported.
  if (*transform != nullptr && failNextFree.exchange(false) && slot != nullptr) {
    *slot = kerr_CreateErrorReport("kxfr_XFormFree", __LINE__, 2, *slot, "%s",
                                   "Cannot release the transform", nullptr);
  }
  // Runs after a reported failure too; the caller's pointer is then cleared, so a second call
  // frees nothing.
  kmsc_HeapFree(*transform);
  *transform = nullptr;
}

KHOST_API void kxfr_TestFailNextFree(void) { failNextFree.store(true); }

}  // extern "C"
