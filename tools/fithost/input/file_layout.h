// A FIT file's layout as fithost asks for it: read once through the host
// library, with fithost's own messages, and the header a created file gets.
#pragma once

#include <string>

#include "common/file_layout.h"

namespace fithost {

using fit::host::FileLayout;

// The layout of path, a regular file the plug-in opened; a Failure when the
// header cannot be read or is refused.
FileLayout fileLayoutOf(const std::string& path);

// Fails when path, holding tiles, holds fewer tiles than its grid, naming how
// many of how many are missing; with allowMissing it warns on stderr (unless
// quiet) instead.
void checkTilesPresent(const std::string& path, const fit::TileCount& tiles, bool allowMissing,
                       bool quiet);
// checkTilesPresent of the tiles path's header and size give.
void checkTilesPresent(const std::string& path, bool allowMissing, bool quiet);

// Writes layout's header over the first bytes of path, an existing file; a
// Failure naming the file as name, and the reason, when the open or write fails.
void writeHeader(const std::string& path, const std::string& name, const fit::FitLayout& layout);

}  // namespace fithost
