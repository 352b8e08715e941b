#include "layout_metadata.h"

#include <fstream>

#include "format/header.h"
#include "format/layout.h"
#include "kCommon.h"

namespace fitgdal {
namespace {

// GDAL's own words for the three interleave orders.
const char* gdalInterleave(int32_t code) {
  switch (code) {
    case fit::kInterleaveBIP:
      return "PIXEL";
    case fit::kInterleaveBIL:
      return "LINE";
    case fit::kInterleaveBSQ:
      return "BAND";
    default:
      return nullptr;
  }
}

// The header's layout by the format library's decoder; false when the file
// holds no whole header or the decoder refuses it.
bool layoutOf(const std::string& path, fit::FitLayout* layout) {
  fit::HeaderBytes bytes{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) return false;
  if (!fit::headerMagicMatches(bytes)) return false;
  KErrReport* report = nullptr;
  *layout = fit::layoutDefaults();
  fit::headerDecode(bytes, layout, &report);
  const bool decoded = report == nullptr;
  kerr_DeleteErrorReportEx(&report);
  return decoded;
}

}  // namespace

std::vector<MetadataItem> layoutMetadata(const std::string& path) {
  fit::FitLayout layout{};
  if (!layoutOf(path, &layout)) return {};
  std::vector<MetadataItem> items;
  if (const char* interleave = gdalInterleave(layout.interleave))
    items.push_back({"IMAGE_STRUCTURE", "INTERLEAVE", interleave});
  items.push_back({"", "FIT_COLOR_MODEL", std::to_string(layout.colourModel)});
  items.push_back({"", "FIT_COORDINATE_SPACE", std::to_string(layout.coordinateSpace)});
  return items;
}

}  // namespace fitgdal
