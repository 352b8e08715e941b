// Numbers on the command lines of the test and benchmark tools.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace fittest {

// The decimal number that is all of text; -1 when text is anything else (an
// empty text, trailing characters, a sign, a value past Number).
template <class Number = int32_t>
Number wholeNumberOf(std::string_view text) {
  Number value = -1;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc{} && stop == end && value >= 0 ? value : -1;
}

}  // namespace fittest
