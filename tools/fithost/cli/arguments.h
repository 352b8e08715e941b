// The command line's words as fithost hands them to CLI11.
#pragma once

#include <string>
#include <vector>

namespace fithost {

// The words after the program's name, with the limits of --scale handed to
// the hidden --scale-limits: "--scale LO,HI", "--scale LO HI" (numbers each)
// and "--scale=LO,HI" become "--scale --scale-limits=LO,HI", so that the flag
// --scale takes nothing and never a file, and no word that is not a number
// is a limit. Words after "--" are kept unread. A UsageError for a --scale
// followed by one number alone.
std::vector<std::string> argumentWords(int argc, char** argv);

}  // namespace fithost
