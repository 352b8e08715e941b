// The statistics' JSON written straight into text is laid out byte for byte
// as nlohmann's dump(2) lays out the same object, for names that need
// escapes or are not UTF-8, and for values that are not finite numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "input/stats.h"

namespace {

// value's dump(2), each line after the first indented by indent.
std::string indentedDump(const nlohmann::ordered_json& value, const std::string& indent) {
  std::string out;
  for (const char ch : value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) {
    out += ch;
    if (ch == '\n') out += indent;
  }
  return out;
}

TEST(StatisticsJson, WrittenAsDumpLaysItOut) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name = "";
    fithost::SampleStatistics s;
  } cases[] = {
      {"Red", {38400, 0, 0, 255, 109.75471354166666, 82.59988628782543}},
      {"", {1, 0, -0.0, 1e15, 1e15 + 1, 1e-7}},
      {"quote \" back\\slash\ttab", {5, 2, -1e300, 4e15, -2.5, 0}},
      {"not UTF-8 \xff\xfe", {3, 1, -kInf, kInf, kNan, kNan}},
      {"Luminance_1", {0, 54, kNan, kNan, kNan, kNan}},
      {"big counts", {int64_t{1} << 62, (int64_t{1} << 40) + 3, 0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    for (const std::string indent : {"", "    "}) {
      SCOPED_TRACE(c.name);
      std::string got;
      fithost::appendStatisticsJson(got, c.name, c.s, indent);
      EXPECT_EQ(got, indentedDump(fithost::statisticsJson(c.name, c.s), indent));
    }
}

}  // namespace
