// Opens a FIT plug-in the way the host framework does: dlopen, then every
// export resolved by "fit" + operation name.
#include "loader/fit_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fit::loader {

bool loadPlugin(const std::string& path, FitPlugin* plugin, std::string* error) {
  *plugin = FitPlugin{};
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load plug-in " + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  FitPlugin loaded;
  loaded.handle = handle;
  // Resolve in the order of the list; the first missing export stops the load.
#define FIT_ENTRY(name)                                                              \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(handle, "fit" #name)); \
  if (loaded.name == nullptr) {                                                      \
    *error = "plug-in " + path + " lacks the export fit" #name;                      \
    dlclose(handle);                                                                 \
    return false;                                                                    \
  }
#include "loader/fit_entries.inc"
#undef FIT_ENTRY
  *plugin = loaded;
  return true;
}

void unloadPlugin(FitPlugin* plugin) {
  if (plugin->handle != nullptr) dlclose(plugin->handle);
  *plugin = FitPlugin{};
}

std::string defaultPluginPath() {
  std::error_code failed;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return "libfit.so";
  std::filesystem::path folder = program.parent_path();
  for (const auto& candidate : {folder / ".." / "lib" / "libfit.so", folder / "libfit.so"}) {
    if (std::filesystem::exists(candidate, failed)) return candidate.lexically_normal().string();
  }
  return (folder / ".." / "lib" / "libfit.so").lexically_normal().string();
}

}  // namespace fit::loader
