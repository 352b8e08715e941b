// The eleven instance queries: what the format is called, how its files are
// recognised and which types it offers.
#include <span>

#include "fitFormat.h"
#include "format/header.h"
#include "format/pixel_types.h"
#include "kCommon.h"
#include "read/read_ahead.h"

namespace {

constexpr const char* kTitle = "FIT";
constexpr const char* kExtension = ".fit";
constexpr const char* kShortName = "fit";
constexpr const char* kTemplate = "*.fit";
// A file(1) magic entry: the header's magic at offset 0, then its version.
constexpr const char* kMagic =
    "0\tstring\t" FIT_HEADER_MAGIC "\tSGI FIT Image File\n>2\tshort\tx\t- version %ld";
constexpr const char* kCompressionTypes[] = {"None"};
constexpr const char* kLayerTypes[] = {"athematic", "thematic"};
constexpr uint8_t kIsDirFlag = 0;
constexpr uint8_t kFilterFlag = 1;

// Hands over a host-heap list of copies of texts; null (and no list) when an
// allocation fails, so the host never walks a half-made list.
char** listMake(std::span<const char* const> texts) {
  auto** list = static_cast<char**>(kmsc_HeapCalloc(texts.size(), sizeof(char*)));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    list[i] = kstr_Duplicate(texts[i]);
    if (!list[i]) {
      for (size_t j = 0; j < i; ++j) kmsc_HeapFree(list[j]);
      kmsc_HeapFree(list);
      return nullptr;
    }
  }
  return list;
}

int listHand(std::span<const char* const> texts, char*** list) {
  *list = listMake(texts);
  return *list ? 0 : -1;
}

int listHandCounted(std::span<const char* const> texts, int32_t* count, char*** list) {
  *count = static_cast<int32_t>(texts.size());
  return listHand(texts, list);
}

int flagHand(const uint8_t* flag, uint8_t** flags) {
  *flags = static_cast<uint8_t*>(kmsc_MemDup(flag, 1));
  return *flags ? 0 : -1;
}

}  // namespace

extern "C" {

int fitInstanceTitleListGet(int32_t* count, char*** list) {
  const char* const titles[] = {kTitle};
  int result = listHandCounted(titles, count, list);
  // The switch is read here, once per call; any value, even "0", turns it on.
  if (char* value = kstr_GetEnv("VORKA_FIT_USE_THREADS")) {
    fit::gReadAheadSwitch = 1;
    kmsc_HeapFree(value);
  }
  return result;
}

int fitInstanceExtListGet(char*** list) {
  const char* const texts[] = {kExtension};
  return listHand(texts, list);
}

int fitInstanceShortNameListGet(char*** list) {
  const char* const texts[] = {kShortName};
  return listHand(texts, list);
}

int fitInstanceTemplateListGet(char*** list, int32_t* value) {
  const char* const texts[] = {kTemplate};
  *value = 0;
  return listHand(texts, list);
}

int fitInstanceMagicListGet(char*** list) {
  const char* const texts[] = {kMagic};
  return listHand(texts, list);
}

int fitInstanceIsDirFlagsGet(uint8_t** flags) { return flagHand(&kIsDirFlag, flags); }

int fitInstanceFilterFlagsGet(uint8_t** flags) { return flagHand(&kFilterFlag, flags); }

int fitInstanceCompressionTypesGet(int32_t* count, char*** list) {
  return listHandCounted(kCompressionTypes, count, list);
}

int fitInstancePixelTypesGet(int32_t* count, char*** list) {
  const char* names[fit::kPixelTypes.size()];
  for (size_t i = 0; i < fit::kPixelTypes.size(); ++i) names[i] = fit::kPixelTypes[i].name;
  return listHandCounted(names, count, list);
}

int fitInstanceLayerTypesGet(int32_t* count, char*** list) {
  return listHandCounted(kLayerTypes, count, list);
}

int fitInstanceSupportsUnicode(void) { return 0; }

}  // extern "C"
