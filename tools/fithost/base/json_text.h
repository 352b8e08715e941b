// JSON written straight into text, laid out as nlohmann's dump(2) lays it,
// for objects printed a million times over (a header may claim a million
// layers), where building each as a JSON value would cost most of the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fithost {

// Appends text as a JSON string, escaped as dump escapes it (bytes that are
// not UTF-8 replaced).
void appendJsonString(std::string& out, std::string_view text);
// Appends value as dump writes a double: null when it is not finite.
void appendJsonNumber(std::string& out, double value);
// Appends value as dump writes an integer.
void appendJsonInteger(std::string& out, int64_t value);
// Appends the start of member key of an object laid out at indent: the
// comma before all but the first member, the line break, the indent and
// the quoted key with its colon. key is plain ASCII that needs no escape.
void appendJsonKey(std::string& out, std::string_view key, bool first, std::string_view indent);

}  // namespace fithost
