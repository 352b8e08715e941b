// Small helpers for the words of fithost's messages.
#pragma once

#include <string>
#include <vector>

namespace fithost {

// The names joined by separator.
inline std::string joinedBy(const std::vector<std::string>& names, const std::string& separator) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : separator) + name;
  return out;
}

// The names joined by ", ".
inline std::string joined(const std::vector<std::string>& names) { return joinedBy(names, ", "); }

}  // namespace fithost
