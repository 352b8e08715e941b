#include "layout_metadata.h"

#include <sys/stat.h>

#include <fstream>

#include "format/colour_models.h"
#include "format/coordinate_spaces.h"
#include "format/header.h"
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

// "code (name)", or the code alone when it has no name.
std::string codeAndName(int32_t code, const char* name) {
  std::string out = std::to_string(code);
  if (name) out += std::string(" (") + name + ")";
  return out;
}

}  // namespace

std::optional<FileFacts> fileFactsOf(const std::string& path) {
  FileFacts facts{};
  struct stat status {};
  if (!layoutOf(path, &facts.layout) || stat(path.c_str(), &status) != 0) return std::nullopt;
  facts.tiles = fit::tileCountOf(facts.layout, status.st_size);
  return facts;
}

std::vector<MetadataItem> layoutMetadata(const FileFacts& facts) {
  const fit::FitLayout& layout = facts.layout;
  std::vector<MetadataItem> items;
  if (const char* interleave = gdalInterleave(layout.interleave))
    items.push_back({"IMAGE_STRUCTURE", "INTERLEAVE", interleave});
  const fit::ColourModel* model = fit::colourModelOf(layout.colourModel);
  items.push_back(
      {kFitDomain, "COLOR_MODEL", codeAndName(layout.colourModel, model ? model->title : nullptr)});
  items.push_back(
      {kFitDomain, "COORDINATE_SPACE",
       codeAndName(layout.coordinateSpace, fit::coordinateSpaceTitle(layout.coordinateSpace))});
  items.push_back({kFitDomain, "TILE_CHANNELS", std::to_string(layout.tileChannelCount)});
  items.push_back(
      {kFitDomain, "TILES_PRESENT",
       std::to_string(facts.tiles.held()) + " of " + std::to_string(facts.tiles.total)});
  return items;
}

std::string missingTilesMessage(const FileFacts& facts, const std::string& path) {
  if (facts.tiles.missing() <= 0) return {};
  return std::to_string(facts.tiles.missing()) + " of " + std::to_string(facts.tiles.total) +
         " tiles are missing from " + path;
}

}  // namespace fitgdal
