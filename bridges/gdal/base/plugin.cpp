#include "base/plugin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "cpl_conv.h"
#include "kCommon.h"
#include "kCommon/kCommon_control.h"

namespace fitgdal {
namespace {

struct LoadOutcome {
  Plugin plugin;
  std::string error;
  bool loaded = false;
};

// The file that holds the code at address: /proc/self/exe names the program
// (gdalinfo, python3), not the driver, so ask the dynamic linker.
std::filesystem::path fileHolding(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return std::filesystem::path(info.dli_fname);
}

bool registerPlugin(Plugin& plugin, std::string* error) {
  const fit::loader::FitPlugin& p = plugin.entries;
  int32_t count = 0;
  char** list = nullptr;
  if (p.InstanceTitleListGet(&count, &list) != 0) {
    takeList(list, count);
    *error = "the plug-in's registration (fitInstanceTitleListGet) failed";
    return false;
  }
  takeList(list, count);
  count = 0;
  list = nullptr;
  if (p.InstancePixelTypesGet(&count, &list) != 0) {
    takeList(list, count);
    *error = "the plug-in lists no pixel types";
    return false;
  }
  plugin.pixelTypes = takeList(list, count);
  list = nullptr;
  if (p.InstanceExtListGet(&list) == 0) plugin.extensions = takeList(list, 1);
  return true;
}

LoadOutcome load() {
  LoadOutcome outcome;
  outcome.plugin.path = pluginPath();
  if (!fit::loader::loadPlugin(outcome.plugin.path, &outcome.plugin.entries, &outcome.error))
    return outcome;
  outcome.loaded = registerPlugin(outcome.plugin, &outcome.error);
  return outcome;
}

std::mutex readAheadLock;
bool readAheadOn = false;

}  // namespace

std::string pluginPath() {
  if (const char* configured = CPLGetConfigOption("FIT_PLUGIN_PATH", nullptr);
      configured && *configured)
    return configured;
  // The driver sits one folder below libfit.so in the build tree and in a
  // prefix of its own (lib/gdalplugins); in GDAL's plugin folder it finds the
  // host libraries through its RPATH, and libfit.so one folder above them (lib/fit).
  const std::filesystem::path nearDriver = fileHolding(reinterpret_cast<void*>(&pluginPath));
  const std::filesystem::path hostLibrary =
      fileHolding(reinterpret_cast<void*>(&kerr_ThreadCaptureBegin));
  std::string first;
  for (const std::filesystem::path& below : {nearDriver, hostLibrary}) {
    if (below.empty()) continue;
    const std::filesystem::path candidate =
        (below.parent_path().parent_path() / "libfit.so").lexically_normal();
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) return candidate.string();
    if (first.empty()) first = candidate.string();
  }
  // Loading the first place looked names it in the failure.
  return first.empty() ? "libfit.so" : first;
}

const Plugin* loadedPlugin(std::string* error) {
  // The plug-in is never unloaded: it pins itself in memory for its
  // read-ahead threads, and GDAL keeps the driver for the process's life.
  static const LoadOutcome outcome = load();
  if (!outcome.loaded) {
    if (error) *error = outcome.error;
    return nullptr;
  }
  return &outcome.plugin;
}

bool readAheadByEnvironment() {
  static const bool set = std::getenv("VORKA_FIT_USE_THREADS") != nullptr;
  return set;
}

void enableReadAhead(const Plugin& plugin) {
  readAheadByEnvironment();  // read before the variable is set below
  std::lock_guard<std::mutex> guard(readAheadLock);
  if (readAheadOn) return;
  // The plug-in reads the variable at its title query, which sets the switch.
  setenv("VORKA_FIT_USE_THREADS", "1", 1);
  int32_t count = 0;
  char** list = nullptr;
  plugin.entries.InstanceTitleListGet(&count, &list);
  takeList(list, count);
  readAheadOn = true;
}

void setMemoryMapping(bool on) { kpmg_SetBooleanPreference("fit", "use_memmap", on ? 1 : 0); }

}  // namespace fitgdal
