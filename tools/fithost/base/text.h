// Small helpers for the words of fithost's messages.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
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

// A value that is not a finite number as its word: "inf", "-inf" or "nan"
// (never printf's "-nan").
inline const char* nonNumberWord(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

// value as %.*g with digits significant digits, or its word when it is not
// a finite number.
inline std::string numberText(double value, int digits = 17) {
  if (!std::isfinite(value)) return nonNumberWord(value);
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// Parses "WxH" into two positive 32-bit numbers; false when it is not that.
inline bool parseSize(const std::string& text, int32_t* width, int32_t* height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  auto number = [](const std::string& part, int32_t* value) {
    if (part.empty() || part.size() > 10 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const long long n = std::stoll(part);
    if (n <= 0 || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

}  // namespace fithost
