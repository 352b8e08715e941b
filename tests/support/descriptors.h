// How many file descriptors the process holds, for tests that show a fault
// leaves none open.
#pragma once

#include <dirent.h>

namespace fittest {

// The entries of /proc/self/fd; -1 when it cannot be read.
inline int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

}  // namespace fittest
