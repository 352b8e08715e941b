// A FIT file's layout as its header says, read by fithost itself through the
// plug-in's own header and geometry code (fit_format): the exports tell a host
// neither how many tiles a file holds nor how it interleaves them.
#pragma once

#include <cstdint>
#include <string>

#include "format/geometry.h"
#include "format/layout.h"

namespace fithost {

// What the header of a file says, and the tiles the file holds of its grid.
struct FileLayout {
  fit::FitLayout layout;
  fit::TileCount tiles;
};

// Reads and decodes the header of path, a regular file the plug-in opened,
// and counts its tiles by its size; a Failure when the header cannot be read
// or is refused.
FileLayout readFileLayout(const std::string& path);

// Fails when path holds fewer tiles than its grid, naming how many of how many
// are missing; with allowMissing it warns on stderr (unless quiet) instead.
void checkTilesPresent(const std::string& path, bool allowMissing, bool quiet);

// "BIP", "BIL" or "BSQ" for an interleave code; "#n" for another.
std::string interleaveName(int32_t code);

// Writes layout's header over the first bytes of path, an existing file; a
// Failure naming the file as name, and the reason, when the open or write fails.
void writeHeader(const std::string& path, const std::string& name, const fit::FitLayout& layout);

}  // namespace fithost
