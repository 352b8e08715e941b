#include "base/reports.h"

#include "kCommon.h"
#include "kCommon/kCommon_control.h"

namespace fitgdal {
namespace {

// Drops the chain's final line break so that GDAL prints no empty line.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

ReportCapture::ReportCapture() { kerr_ThreadCaptureBegin(); }

ReportCapture::~ReportCapture() {
  if (active_) finish();
}

std::string ReportCapture::finish() {
  if (!active_) return {};
  active_ = false;
  char* text = kerr_ThreadCaptureEnd();
  std::string out = text ? text : "";
  kmsc_HeapFree(text);
  return trimmed(out);
}

CPLErr ReportCapture::raise(bool failed, const std::string& what) {
  const std::string chain = finish();
  if (failed) {
    if (chain.empty())
      CPLError(CE_Failure, CPLE_AppDefined, "%s", what.c_str());
    else
      CPLError(CE_Failure, CPLE_AppDefined, "%s:\n%s", what.c_str(), chain.c_str());
    return CE_Failure;
  }
  if (!chain.empty()) CPLError(CE_Warning, CPLE_AppDefined, "%s", chain.c_str());
  return CE_None;
}

}  // namespace fitgdal
