// Small helpers for the words of fithost's messages.
#pragma once

#include <string>
#include <vector>

namespace fithost {

// The names joined by ", ".
inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace fithost
