// Numbers as people write them in the text hosts read: world files and
// command-line limits.
#pragma once

#include <optional>
#include <string_view>

namespace fit::host {

// The finite number that is all of word, in decimal or exponent form with an
// optional sign ("-0.5", "+30", "1e3"); nullopt for anything else, "nan"
// and "inf" among them.
std::optional<double> numberOf(std::string_view word);

}  // namespace fit::host
