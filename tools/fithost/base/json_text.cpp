#include "base/json_text.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace fithost {

void appendJsonString(std::string& out, std::string_view text) {
  // Without a branch a byte, so the check vectorises.
  int special = 0;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    special |= static_cast<int>(byte < 0x20) | static_cast<int>(byte >= 0x7f) |
               static_cast<int>(ch == '"') | static_cast<int>(ch == '\\');
  }
  if (special != 0) {
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void appendJsonNumber(std::string& out, double value) {
  // A whole number below 1e15 is written with its digits and ".0", as dump
  // writes it; anything else goes to dump itself.
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !std::signbit(value)) {
    appendJsonInteger(out, static_cast<int64_t>(value));
    out += ".0";
    return;
  }
  out += nlohmann::json(value).dump();
}

void appendJsonInteger(std::string& out, int64_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

void appendJsonKey(std::string& out, std::string_view key, bool first, std::string_view indent) {
  out += first ? "\n" : ",\n";
  out += indent;
  out += "  \"";
  out += key;
  out += "\": ";
}

}  // namespace fithost
