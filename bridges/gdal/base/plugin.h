// The fit plug-in as the GDAL driver hosts it: found beside the driver,
// loaded through the loader and registered once per process, with owners for
// the files and layers it opens and the host-heap lists it hands over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader/fit_loader.h"
#include "loader/handed_over.h"
#include "loader/handles.h"

namespace fitgdal {

// The loaded and registered plug-in, and what registration told about it.
struct Plugin {
  fit::loader::FitPlugin entries;
  std::string path;
  std::vector<std::string> pixelTypes;  // the position is the pixel-type index
  std::vector<std::string> extensions;  // with the dot, as ".fit"
};

// Where the plug-in is loaded from: FIT_PLUGIN_PATH when set (as an
// environment variable or GDAL configuration option), else libfit.so one
// folder above the driver's own file, else one folder above the host library
// kCommon that the driver loaded.
std::string pluginPath();
// The plug-in, loaded and registered on the first call; null when it cannot
// be loaded, with the reason in *error. Later calls give the same answer.
const Plugin* loadedPlugin(std::string* error);
// Sets the plug-in's process-wide read-ahead switch for files opened from now on.
void enableReadAhead(const Plugin& plugin);
// True when VORKA_FIT_USE_THREADS was in the environment before the driver
// could set it itself: read-ahead by the user's choice, for every open.
bool readAheadByEnvironment();
// Sets the host preference that decides whether the next open maps its views.
void setMemoryMapping(bool on);

// What the plug-in hands over is taken as every host of it takes it.
using fit::loader::takeList;

// Owners of a FitFile and a FitLayer, closed through the plug-in.
using fit::loader::FileHandle;
using fit::loader::LayerHandle;

}  // namespace fitgdal
