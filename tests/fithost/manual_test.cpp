// The manual page: roff that groff reads without a warning, naming every
// command and every option that fithost's own help lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "run_fithost.h"

namespace {

using fithost_test::describe;
using fithost_test::runFithost;
using fithost_test::RunResult;

const std::string kPage = FIT_SOURCE_DIR "/tools/fithost/fithost.1";

// The page as a reader sees its words: roff's \- is a plain hyphen.
std::string pageText() {
  std::string text = fithost_test::slurp(kPage);
  for (size_t at = 0; (at = text.find("\\-", at)) != std::string::npos;) text.replace(at, 2, "-");
  return text;
}

// The long options a --help text lists in its Options section.
std::set<std::string> optionsListed(const std::string& help) {
  std::set<std::string> options;
  const std::regex line(R"(^  (?:-\w,)?(--[a-z][a-z-]*))");
  for (size_t at = 0; at < help.size();) {
    const size_t end = help.find('\n', at);
    const std::string text = help.substr(at, end - at);
    std::smatch m;
    if (std::regex_search(text, m, line)) options.insert(m[1]);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return options;
}

TEST(Manual, GroffReadsItWithoutAWarning) {
  if (std::system("command -v groff > /dev/null 2>&1") != 0) GTEST_SKIP() << "no groff";
  const std::string command = "groff -man -Tutf8 -ww -z '" + kPage + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string warnings;
  char buffer[1024];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) warnings.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << warnings;
  EXPECT_EQ(warnings, "");
}

TEST(Manual, NamesEveryCommandAndOptionTheHelpLists) {
  const std::string page = pageText();
  for (const char* command : {"", "formats", "identify", "info", "convert", "read", "create"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    if (command[0]) args.push_back(command);
    args.push_back("--help");
    const RunResult r = runFithost(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    if (command[0]) {
      const std::regex heading("\\n\\.BI? " + std::string(command) + "\\b");
      EXPECT_TRUE(std::regex_search(page, heading)) << "no heading for " << command;
    }
    const std::set<std::string> options = optionsListed(r.out);
    EXPECT_GT(options.size(), 1u) << r.out;
    for (const std::string& option : options)
      EXPECT_NE(page.find(option), std::string::npos) << option;
  }
}

}  // namespace
