// Chains of error reports, printed newest first with the causes indented.
//
// Reports live on the C heap, not the host heap: a report must still be made
// while a test makes host allocations fail. They are counted on their own.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kCommon/kCommon_control.h"

struct KErrReport {
  char* routine;
  int line;
  int severity;
  char* message;
  KErrReport* previous;  // the cause, printed below this report
};

namespace {

std::atomic<int64_t> liveReports{0};
std::atomic<bool> reportsFail{false};

std::mutex captureLock;
bool capturing = false;
std::string captured;

// A host thread's own capture: what that thread prints goes to its buffer, so
// hosts on several threads each see their own reports without a common lock.
thread_local bool threadCapturing = false;
thread_local std::string threadCaptured;

char* copyText(const char* text) {
  if (text == nullptr) text = "";
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Makes one report owning copies of its texts; previous becomes its cause.
KErrReport* newReport(const char* routine, int line, int severity, char* message,
                      KErrReport* previous) {
  auto* report = static_cast<KErrReport*>(std::malloc(sizeof(KErrReport)));
  char* routineCopy = copyText(routine);
  if (report == nullptr || routineCopy == nullptr || message == nullptr) {
    std::free(report);
    std::free(routineCopy);
    std::free(message);
    return nullptr;
  }
  *report = KErrReport{routineCopy, line, severity, message, previous};
  liveReports.fetch_add(1, std::memory_order_relaxed);
  return report;
}

void freeChain(KErrReport* report) {
  while (report != nullptr) {
    KErrReport* cause = report->previous;
    std::free(report->routine);
    std::free(report->message);
    std::free(report);
    liveReports.fetch_sub(1, std::memory_order_relaxed);
    report = cause;
  }
}

std::string formatChain(const KErrReport* report) {
  std::string text;
  for (int depth = 0; report != nullptr; report = report->previous, ++depth) {
    text.append(static_cast<size_t>(depth) * 2, ' ');
    text += report->routine;
    text += ':' + std::to_string(report->line) + " [" + std::to_string(report->severity) + "] ";
    text += report->message;
    text += '\n';
  }
  return text;
}

}  // namespace

extern "C" {

KHOST_API KErrReport* kerr_CreateErrorReport(const char* routine, int line, int severity,
                                             KErrReport* previous, const char* format, ...) {
  // The arguments end with a null that the format does not consume.
  char* message = nullptr;
  va_list arguments;
  va_start(arguments, format);
  if (format == nullptr) {
    message = copyText("");
  } else {
    va_list measure;
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
      message = copyText(format);
    } else {
      message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
      if (message != nullptr) {
        std::vsnprintf(message, static_cast<size_t>(length) + 1, format, arguments);
      }
    }
  }
  va_end(arguments);
  if (reportsFail.load(std::memory_order_acquire)) {
    std::free(message);
    return previous;
  }
  KErrReport* report = newReport(routine, line, severity, message, previous);
  return report != nullptr ? report : previous;
}

KHOST_API void kerr_PrintErrorReport(KErrReport* report, int, int) {
  if (report == nullptr) return;
  std::string text = formatChain(report);
  if (threadCapturing) {
    threadCaptured += text;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(captureLock);
    if (capturing) {
      captured += text;
      return;
    }
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

KHOST_API void kerr_DeleteErrorReportEx(KErrReport** variable) {
  if (variable == nullptr) return;
  freeChain(*variable);
  *variable = nullptr;
}

KHOST_API KErrReport* kerr_ErrorReportDuplicate(const KErrReport* report) {
  KErrReport* head = nullptr;
  KErrReport** tail = &head;
  for (; report != nullptr; report = report->previous) {
    KErrReport* copy = newReport(report->routine, report->line, report->severity,
                                 copyText(report->message), nullptr);
    if (copy == nullptr) {
      freeChain(head);
      return nullptr;
    }
    *tail = copy;
    tail = &copy->previous;
  }
  return head;
}

KHOST_API void kerr_TestCaptureBegin(void) {
  std::lock_guard<std::mutex> guard(captureLock);
  capturing = true;
  captured.clear();
}

KHOST_API char* kerr_TestCaptureEnd(void) {
  std::string text;
  {
    std::lock_guard<std::mutex> guard(captureLock);
    capturing = false;
    text.swap(captured);
  }
  return kstr_Duplicate(text.c_str());
}

KHOST_API void kerr_ThreadCaptureBegin(void) {
  threadCapturing = true;
  threadCaptured.clear();
}

KHOST_API char* kerr_ThreadCaptureEnd(void) {
  threadCapturing = false;
  std::string text;
  text.swap(threadCaptured);
  return kstr_Duplicate(text.c_str());
}

KHOST_API void kerr_TestFailReports(int on) {
  reportsFail.store(on != 0, std::memory_order_release);
}

KHOST_API int64_t kerr_TestLiveReports(void) { return liveReports.load(std::memory_order_acquire); }

}  // extern "C"
