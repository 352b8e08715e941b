// Plug-in side helpers over the host's error reports: one way to make a
// report, and owners for the slots that exports and internal routines keep.
#pragma once

#include "kCommon.h"

namespace fit {

// Chains a report of routine, line and severity onto *slot.
template <class... Args>
inline void reportAdd(KErrReport** slot, const char* routine, int line, int severity,
                      const char* format, Args... args) {
  *slot = kerr_CreateErrorReport(routine, line, severity, *slot, format, args...,
                                 static_cast<void*>(nullptr));
}

// Prints and deletes the chain in *slot, if any.
inline void reportFlush(KErrReport** slot) {
  if (*slot) {
    kerr_PrintErrorReport(*slot, 0, 0);
    kerr_DeleteErrorReportEx(slot);
  }
}

// Deletes the chain in *slot without printing it.
inline void reportDrop(KErrReport** slot) {
  if (*slot) kerr_DeleteErrorReportEx(slot);
}

// The slot of an internal routine: the caller's, cleared on entry, or a local
// one (deleted unprinted at scope end) when the caller passes none.
class ReportSlot {
 public:
  explicit ReportSlot(KErrReport** caller) : slot_(caller ? caller : &local_) { reportDrop(slot_); }
  ~ReportSlot() { reportDrop(&local_); }
  ReportSlot(const ReportSlot&) = delete;
  ReportSlot& operator=(const ReportSlot&) = delete;
  KErrReport** get() { return slot_; }
  bool failed() const { return *slot_ != nullptr; }

 private:
  KErrReport* local_ = nullptr;
  KErrReport** slot_;
};

// The slot of an export: printed and deleted at scope end when it holds a report.
class OwnedReport {
 public:
  OwnedReport() = default;
  ~OwnedReport() { reportFlush(&report_); }
  OwnedReport(const OwnedReport&) = delete;
  OwnedReport& operator=(const OwnedReport&) = delete;
  KErrReport** get() { return &report_; }
  bool failed() const { return report_ != nullptr; }

 private:
  KErrReport* report_ = nullptr;
};

}  // namespace fit

// Chains a severity-2 report of routine at this line onto *slot.
#define FIT_REPORT(slot, routine, ...) ::fit::reportAdd((slot), (routine), __LINE__, 2, __VA_ARGS__)
