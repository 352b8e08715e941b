#include "common/numbers.h"

#include <charconv>
#include <cmath>

namespace fit::host {

std::optional<double> numberOf(std::string_view word) {
  // from_chars takes a minus sign but no plus sign.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || error != std::errc() || end != word.data() + word.size() ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace fit::host
