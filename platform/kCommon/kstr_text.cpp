// Strings and text on the host heap.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kCommon.h"

extern "C" {

// Wraps common string calls so that null text is accepted. Duplicating, reading the environment
// and formatting without a buffer return host heap strings that the caller frees with
// kmsc_HeapFree, while the searches return pointers into the text they were given.
KHOST_API char* kstr_Duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  return static_cast<char*>(kmsc_MemDup(text, std::strlen(text) + 1));
}

KHOST_API char* kstr_GetEnv(const char* name) {
  if (name == nullptr) return nullptr;
  const char* value = std::getenv(name);
  // Copied because a later change to the environment may overwrite what getenv returned.
  return value != nullptr ? kstr_Duplicate(value) : nullptr;
}

KHOST_API char* kstr_Sprintf(char* buffer, const char* format, ...) {
  if (format == nullptr) return nullptr;
  va_list arguments;
  va_start(arguments, format);
  if (buffer != nullptr) {
    // The caller's buffer: like sprintf, its size is the caller's business.
    std::vsprintf(buffer, format, arguments);
    va_end(arguments);
    return buffer;
  }
  va_list measure;
  // Measuring uses up an argument list, so it works on a copy and leaves the original for the
  // write.
  va_copy(measure, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  char* text = nullptr;
  // A negative length means formatting failed and yields null. A length of 3 allocates 4 bytes,
  // for the terminator.
  if (length >= 0) {
    text = static_cast<char*>(kmsc_HeapCalloc(static_cast<size_t>(length) + 1, 1));
    if (text != nullptr) std::vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
  }
  va_end(arguments);
  return text;
}

KHOST_API const char* kstr_SubString(const char* text, const char* part) {
  if (text == nullptr || part == nullptr) return nullptr;
  return std::strstr(text, part);
}

KHOST_API int ktxt_Text_strcmp(const char* a, const char* b) {
  // Null sorts before any string, and two nulls are equal: null against "a" gives 0 - 1 = -1.
  if (a == nullptr || b == nullptr) return (a == nullptr ? 0 : 1) - (b == nullptr ? 0 : 1);
  return std::strcmp(a, b);
}

KHOST_API const char* ktxt_Text_strchr(const char* text, int character) {
  if (text == nullptr) return nullptr;
  return std::strchr(text, character);
}

KHOST_API long ktxt_Text_atol(const char* text) {
  if (text == nullptr) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // extern "C"
