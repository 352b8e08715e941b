// The host framework's loader: opens a format plug-in with dlopen and resolves
// every export by its name, "fit" + operation.
#pragma once

#include <string>

#include "fitFormat.h"

namespace fit::loader {

// Every entry point of a FIT plug-in, resolved by name.
struct FitPlugin {
  void* handle = nullptr;
// NOLINTNEXTLINE(bugprone-macro-parentheses): name declares a member; it takes no parentheses.
#define FIT_ENTRY(name) decltype(&::fit##name) name = nullptr;
#include "loader/fit_entries.inc"
#undef FIT_ENTRY
};

// Loads the plug-in at path; false with a message naming what failed (the
// library or the first missing export) in *error.
bool loadPlugin(const std::string& path, FitPlugin* plugin, std::string* error);
// Closes a plug-in opened by loadPlugin.
void unloadPlugin(FitPlugin* plugin);
// Path of libfit.so in the build tree next to the running program, if found.
std::string defaultPluginPath();

}  // namespace fit::loader
