// The host side of one fithost run: the plug-in, found, loaded and
// registered, and the opening of the files it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/files.h"
#include "input/handles.h"

namespace fithost {

// What the session does before registration.
struct SessionOptions {
  std::string pluginPath;  // empty: searched for (see findPlugin)
  bool readAhead = false;  // sets VORKA_FIT_USE_THREADS before registration
  bool memmap = false;     // sets the "fit" preference "use_memmap"
};

// The plug-in to load: pluginPath when given, else $FITHOST_PLUGIN, else
// ../lib/libfit.so beside the program (the installed layout), else the build
// tree's. A Failure saying where it looked when none of these exists.
std::string findPlugin(const std::string& pluginPath);

// The plug-in, loaded and registered; unloaded at the end of the run.
class Session {
 public:
  explicit Session(const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const FitPlugin& plugin() const { return plugin_; }
  const std::string& pluginPath() const { return path_; }
  const std::vector<std::string>& titles() const { return titles_; }
  // Pixel-type names in the plug-in's order: the position is the pixel-type index.
  const std::vector<std::string>& pixelTypes() const { return pixelTypes_; }
  const std::vector<std::string>& layerTypes() const { return layerTypes_; }
  // Name of a pixel-type index, or "#n" when the plug-in lists none for it.
  std::string pixelTypeName(int32_t index) const;

  // True when the plug-in identifies path as a FIT file.
  bool identify(const std::string& path) const;
  // Identifies the checked input, then opens it read-only; a Failure names
  // what went wrong.
  FitFile* openExisting(const CheckedInput& input) const;
  // openExisting, then the file's layer names into names; a Failure saying
  // the file holds no image when it has no channels (no header, or 0).
  FileHandle openImage(const CheckedInput& input, std::vector<std::string>* names) const;

 private:
  FitPlugin plugin_;
  std::string path_;
  std::vector<std::string> titles_;
  std::vector<std::string> pixelTypes_;
  std::vector<std::string> layerTypes_;
};

}  // namespace fithost
