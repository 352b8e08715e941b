// Temporaries that a host writes beside its output and renames over it once
// complete. Each is named .NAME<mark>XXXXXX and locked (flock) while it is
// written, so that a later run can tell the temporaries of runs that were
// killed from those still being written, and remove only the former.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fit::host {

// True when name is "." + a name + mark + six letters or digits.
bool isTemporaryName(std::string_view name, std::string_view mark);

// Removes the files of folder named as temporaries of mark that are the
// user's own and that no process holds locked; returns the paths removed. A
// temporary whose lock is held is never touched.
std::vector<std::string> removeStaleTemporaries(const std::string& folder, std::string_view mark);

// Makes an empty temporary for target in target's folder and locks it; its
// descriptor (close-on-exec) with its path in *path, or -1 with errno set
// (EAGAIN when other runs' cleaning kept removing it before its lock).
int lockedTemporaryFor(const std::string& target, std::string_view mark, std::string* path);

}  // namespace fit::host
