// What the plug-in prints through the host's reports, captured for a scope:
// as text, or as one (routine, message) pair a report.
#pragma once

#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kCommon/kCommon_control.h"

namespace fittest {

// One printed report: routine and message.
struct Printed {
  std::string routine;
  std::string message;
  bool operator==(const Printed&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Printed& p) {
  return out << p.routine << ": " << p.message;
}

// Captures what is printed from construction until text() or reports() is
// first called (or the scope ends). The host prints a report as
// "routine:line [severity] message", newest first, indented by chain depth.
class PrintCapture {
 public:
  PrintCapture() { kerr_TestCaptureBegin(); }
  ~PrintCapture() { finish(); }
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;

  // The capture without source lines: "routine [severity] message" a report.
  std::string text() {
    finish();
    return std::regex_replace(raw_, std::regex(R"(:\d+ \[)"), " [");
  }
  // Routine and message of every report, newest first.
  std::vector<Printed> reports() {
    finish();
    std::vector<Printed> lines;
    std::istringstream in(raw_);
    std::string line;
    while (std::getline(in, line)) {
      const size_t start = line.find_first_not_of(' ');
      const size_t colon = line.find(':', start);
      const size_t bracket = line.find("] ", colon);
      if (start == std::string::npos || colon == std::string::npos || bracket == std::string::npos)
        continue;
      lines.push_back({line.substr(start, colon - start), line.substr(bracket + 2)});
    }
    return lines;
  }

 private:
  void finish() {
    if (done_) return;
    done_ = true;
    char* raw = kerr_TestCaptureEnd();
    raw_ = raw ? raw : "";
    kmsc_HeapFree(raw);
  }
  bool done_ = false;
  std::string raw_;
};

// The reports that action prints.
inline std::vector<Printed> printedBy(const std::function<void()>& action) {
  PrintCapture capture;
  action();
  return capture.reports();
}

}  // namespace fittest
