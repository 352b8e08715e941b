#include "input/session.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/sample_types.h"
#include "input/layers.h"
#include "kCommon/kCommon_control.h"

namespace fithost {
namespace {

std::filesystem::path programFolder() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program.parent_path();
}

std::vector<std::string> queryList(int (*query)(int32_t*, char***), const char* what) {
  int32_t count = 0;
  char** list = nullptr;
  if (query(&count, &list) != 0) throw Failure(std::string("plug-in ") + what);
  return takeList(list, count);
}

}  // namespace

std::string findPlugin(const std::string& pluginPath) {
  if (!pluginPath.empty()) return pluginPath;
  if (const char* chosen = std::getenv("FITHOST_PLUGIN"); chosen && *chosen) return chosen;
  std::vector<std::string> candidates;
  if (const std::filesystem::path folder = programFolder(); !folder.empty())
    candidates.push_back((folder / ".." / "lib" / "libfit.so").lexically_normal().string());
  candidates.push_back(FITHOST_BUILD_PLUGIN);
  std::error_code ec;
  for (const std::string& candidate : candidates)
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  std::string looked;
  for (const std::string& candidate : candidates)
    looked += (looked.empty() ? "" : ", ") + candidate;
  throw Failure("cannot find libfit.so; looked in $FITHOST_PLUGIN (not set), " + looked +
                "; pass --plugin PATH or set FITHOST_PLUGIN");
}

Session::Session(const SessionOptions& options) : path_(findPlugin(options.pluginPath)) {
  std::string error;
  // The loader's message names the plug-in and what failed.
  if (!fit::loader::loadPlugin(path_, &plugin_, &error)) throw Failure(error);

  // The switch is read once, at registration, so it must be in the
  // environment before the title query.
  if (options.readAhead) setenv("VORKA_FIT_USE_THREADS", "1", 1);
  if (options.memmap) kpmg_SetBooleanPreference("fit", "use_memmap", 1);

  titles_ = queryList(plugin_.InstanceTitleListGet, "registration failed");
  pixelTypes_ = queryList(plugin_.InstancePixelTypesGet, "gave no pixel types");
  layerTypes_ = queryList(plugin_.InstanceLayerTypesGet, "gave no layer types");
}

Session::~Session() { fit::loader::unloadPlugin(&plugin_); }

std::string Session::pixelTypeName(int32_t index) const {
  return fithost::pixelTypeName(pixelTypes_, index);
}

bool Session::identify(const std::string& path) const {
  return plugin_.FileTitleIdentify(path.c_str()) == 0;
}

FitFile* Session::openExisting(const CheckedInput& input) const {
  const std::string& path = input.path();
  if (!identify(path)) throw Failure(path + " is not a FIT file");
  FitFile* file = plugin_.FileOpen(path.c_str(), "rb");
  if (!file) throw Failure("cannot open " + path);
  return file;
}

FileHandle Session::openImage(const CheckedInput& input, std::vector<std::string>* names) const {
  const std::string& path = input.path();
  FileHandle file(plugin_, openExisting(input));
  *names = layerNames(plugin_, file.get());
  if (names->empty())
    throw Failure(path + " holds no image: it has no header, or a header with no channels");
  return file;
}

}  // namespace fithost
