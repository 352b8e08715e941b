// The plug-in prints its failures through the host's report printer. The
// driver captures that printer around each plug-in call and hands the report
// chain to GDAL's error handler, so GDAL callers see it as CPLError text.
#pragma once

#include <string>

#include "cpl_error.h"

namespace fitgdal {

// Captures what the host's report printer prints on the calling thread while
// it lives. Each thread has its own capture, so datasets read on several
// threads do not wait on each other; what a read-ahead worker prints is not
// the caller's and goes to stderr.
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
  bool active_ = true;
};

}  // namespace fitgdal
