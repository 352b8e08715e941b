// Small helpers for the words of fithost's messages.
#pragma once

#include <charconv>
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

// Appends value as %.*g writes it with digits significant digits, or its
// word when it is not a finite number; much faster than printf, as a header
// may hold a million layers' limits.
inline void appendNumberText(std::string& out, double value, int digits = 17) {
  if (!std::isfinite(value)) {
    out += nonNumberWord(value);
    return;
  }
  char text[40];
  const char* end = nullptr;
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && digits >= 15)
    end = std::to_chars(text, text + sizeof text, static_cast<int64_t>(value)).ptr;
  else
    end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits).ptr;
  out.append(text, static_cast<size_t>(end - text));
}

// value as appendNumberText writes it.
inline std::string numberText(double value, int digits = 17) {
  std::string out;
  appendNumberText(out, value, digits);
  return out;
}

// Appends the start of a line that lists layer index of name:
// "  3 Red        ", the name padded to 10 characters, "(unnamed)" for an
// empty one.
inline void appendLayerLineStart(std::string& out, size_t index, const std::string& name) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, index).ptr;
  out += "  ";
  out.append(digits, static_cast<size_t>(end - digits));
  out += ' ';
  const size_t from = out.size();
  out += name.empty() ? "(unnamed)" : name;
  if (out.size() - from < 10) out.resize(from + 10, ' ');
  out += ' ';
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
