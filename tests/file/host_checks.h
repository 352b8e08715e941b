// Small helpers over the host stand-in's test controls, shared by the file,
// format, layer and georef tests.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "support/fit_writer.h"

namespace fittest {

// Captures what the plug-in prints; text() gives it without the source lines,
// "routine [severity] message" per report, indented by chain depth.
class PrintCapture {
 public:
  PrintCapture() { kerr_TestCaptureBegin(); }
  ~PrintCapture() { finish(); }
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;
  const std::string& text() {
    finish();
    return text_;
  }

 private:
  void finish() {
    if (done_) return;
    done_ = true;
    char* raw = kerr_TestCaptureEnd();
    std::string printed = raw ? raw : "";
    kmsc_HeapFree(raw);
    text_ = std::regex_replace(printed, std::regex(R"(:\d+ \[)"), " [");
  }
  bool done_ = false;
  std::string text_;
};

// Replaces the 32-bit big-endian word at offset of a file's bytes.
inline void putWord(std::vector<uint8_t>& bytes, int offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

// The bytes of a whole fixture file, samples from the default pattern.
inline std::vector<uint8_t> fileOf(const FitSpec& fitSpec) {
  return encodeFile(makeImage(fitSpec));
}

}  // namespace fittest
