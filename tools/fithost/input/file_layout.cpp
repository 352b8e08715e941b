#include "input/file_layout.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/failure.h"
#include "base/files.h"
#include "common/descriptor.h"
#include "format/header.h"

namespace fithost {

FileLayout fileLayoutOf(const std::string& path) {
  const fit::host::LayoutRead read = fit::host::readFileLayout(path);
  switch (read.fault) {
    case fit::host::LayoutFault::kNone:
      return read.file;
    case fit::host::LayoutFault::kUnreadable:
      throw Failure("cannot read the header of " + path + ": " + reasonOf(read.error));
    case fit::host::LayoutFault::kTooShort:
      throw Failure(path + " is too short to hold a header");
    case fit::host::LayoutFault::kRefused:
      break;
  }
  throw Failure("the header of " + path + " is refused");
}

void checkTilesPresent(const std::string& path, bool allowMissing, bool quiet) {
  checkTilesPresent(path, fileLayoutOf(path).tiles, allowMissing, quiet);
}

void checkTilesPresent(const std::string& path, const fit::TileCount& tiles, bool allowMissing,
                       bool quiet) {
  if (tiles.present >= tiles.total) return;
  const std::string missing = std::to_string(tiles.total - tiles.present) + " of " +
                              std::to_string(tiles.total) + " tiles are missing from " + path;
  if (!allowMissing) throw Failure(missing + "; pass --allow-missing to read them as zeros");
  if (!quiet) std::fprintf(stderr, "fithost: warning: %s; they read as zeros\n", missing.c_str());
}

void writeHeader(const std::string& path, const std::string& name, const fit::FitLayout& layout) {
  const fit::HeaderBytes bytes = fit::headerEncode(layout);
  fit::host::Descriptor file(path, O_WRONLY);
  ssize_t written = -1;
  if (file.get() >= 0) {
    do {
      written = pwrite(file.get(), bytes.data(), bytes.size(), 0);
    } while (written < 0 && errno == EINTR);
  }
  int error = written < 0 ? errno : 0;
  if (written >= 0 && static_cast<size_t>(written) != bytes.size()) error = EIO;
  if (file.get() >= 0) {
    const int closeError = file.close();
    if (!error) error = closeError;
  }
  if (error) throw Failure("writing the header of " + name + " failed: " + reasonOf(error));
}

}  // namespace fithost
