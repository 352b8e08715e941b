// The plug-in prints its failures through the host's report printer. The
// driver captures that printer around each plug-in call and hands the report
// chain to GDAL's error handler, so GDAL callers see it as CPLError text.
#pragma once

#include <mutex>
#include <string>

#include "cpl_error.h"

namespace fitgdal {

// Captures what the host's report printer prints while it lives. The printer
// is process-wide, so captures (and the plug-in calls inside them) run one at
// a time across the process.
class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  // Ends the capture and returns the printed report chains (empty when none).
  std::string finish();
  // Ends the capture and raises the chains as one CPLError: CE_Failure with
  // what as its first line when failed, else a CE_Warning when anything was
  // printed. Returns CE_Failure when failed, else CE_None.
  CPLErr raise(bool failed, const std::string& what);

 private:
  std::unique_lock<std::mutex> lock_;
  bool active_ = true;
};

}  // namespace fitgdal
