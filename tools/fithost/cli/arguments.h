// The command line's words as fithost hands them to CLI11.
#pragma once

#include <string>
#include <vector>

namespace fithost {

// The words after the program's name, with the limits of --scale joined to
// it: "--scale LO,HI" and "--scale LO HI" (numbers each) become
// "--scale=LO,HI", so that --scale takes nothing but its limits and never a
// file. A bare --scale stays as it is; words after "--" are kept unread. A
// UsageError for a --scale followed by one number alone.
std::vector<std::string> argumentWords(int argc, char** argv);

}  // namespace fithost
