// Boolean preferences: an in-process table set by the host side.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "kCommon/kCommon_control.h"

namespace {

// Holds on/off preferences in one process-wide map keyed by category and name, with reads, writes
// and clearing serialized by one mutex.
std::mutex tableLock;
std::map<std::pair<std::string, std::string>, int>& table() {
  // Built on first use and never destroyed, so it stays usable during exit. Callers hold tableLock
  // while they use the reference.
  static auto* preferences = new std::map<std::pair<std::string, std::string>, int>();
  return *preferences;
}

std::pair<std::string, std::string> keyOf(const char* category, const char* name) {
  // A null part becomes an empty string, so both name the same entry.
  return {category != nullptr ? category : "", name != nullptr ? name : ""};
}

}  // namespace

extern "C" {

KHOST_API int kpmg_GetBooleanPreference(const char* category, const char* name, int def,
                                        KErrReport**) {
  std::lock_guard<std::mutex> guard(tableLock);
  auto found = table().find(keyOf(category, name));
  // A missing entry yields the default as 0 or 1 (5 gives 1) without storing it.
  return found != table().end() ? found->second : (def != 0 ? 1 : 0);
}

KHOST_API void kpmg_SetBooleanPreference(const char* category, const char* name, int value) {
  std::lock_guard<std::mutex> guard(tableLock);
  table()[keyOf(category, name)] = value != 0 ? 1 : 0;
}

KHOST_API void kpmg_TestClearPreferences(void) {
  std::lock_guard<std::mutex> guard(tableLock);
  table().clear();
}

}  // extern "C"
