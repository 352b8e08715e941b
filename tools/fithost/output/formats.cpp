#include "output/formats.h"

#include <algorithm>
#include <cctype>

#include "base/failure.h"
#include "output/fit_output.h"
#include "output/quicklook.h"
#include "output/tiff_convert.h"

namespace fithost {
namespace {

constexpr std::string_view kTiffExtensions[] = {".tif", ".tiff"};
constexpr std::string_view kPngExtensions[] = {".png"};
constexpr std::string_view kFitExtensions[] = {".fit"};
constexpr FormatOption kTiffOptions[] = {{"--compress", "compresses the tiles of a TIFF"},
                                         {"--srs", "names the coordinate system of a GeoTIFF"}};
constexpr FormatOption kPngOptions[] = {
    {"--scale", "maps samples onto the 8 bits of a PNG quick-look"},
    {"--stored-order", "keeps the stored rows of a PNG quick-look"}};
constexpr FormatOption kFitOptions[] = {
    {"--interleave", "chooses the interleave of a FIT copy"},
    {"--tile", "chooses the tile size of a FIT copy"},
    {"--tile-channels", "chooses the layers a FIT copy stores together"}};

constexpr OutputFormat kFormats[] = {
    {"TIFF", kTiffExtensions, kTiffOptions, true, true, true,
     "TIFF keeps every pixel type (u1 as 8-bit 0/1) in stored order and tiles of the file's\n"
     "  size, with the georeference as GeoTIFF tags and the layer names as band descriptions.\n",
     addTiffOptions, checkTiffSettings, checkTiffLayers, writeTiffOutput},
    {"PNG", kPngExtensions, kPngOptions, true, true, false,
     "PNG is a quick-look drawn as the map shows it: u8 or u16 as they are, u1 as 1-bit grey,\n"
     "  any type with --scale; 1 or 3 layers, or 2 or 4 when the last is Alpha.\n",
     addPngOptions, nullptr, checkPngLayers, writePngOutput},
    // A copy keeps the stored order and the file's own coordinate space.
    {"FIT", kFitExtensions, kFitOptions, false, false, false,
     "FIT keeps every sample, the colour model and the coordinate space, in the interleave\n"
     "  and tiles asked for (by default the source's).\n",
     addFitOptions, checkFitSettings, nullptr, writeFitOutput},
};

bool endsWith(const std::string& path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

// The words joined as a list is said: "a, b or c".
std::string saidAsList(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return out;
}

}  // namespace

std::span<const OutputFormat> outputFormats() { return kFormats; }

const OutputFormat& outputFormatOf(const std::string& path) {
  for (const OutputFormat& format : kFormats)
    for (std::string_view extension : format.extensions)
      if (endsWith(path, extension)) return format;
  std::vector<std::string> suggested;
  for (const OutputFormat& format : kFormats) suggested.emplace_back(format.extensions.front());
  throw UsageError("cannot tell the format of " + path + "; name it " + saidAsList(suggested));
}

void refuseOtherFormatsOptions(const OutputFormat& format, const std::string& out,
                               const std::function<bool(std::string_view option)>& given) {
  for (const OutputFormat& other : kFormats) {
    if (&other == &format) continue;
    for (const FormatOption& option : other.options) {
      const bool ownToo = std::ranges::any_of(
          format.options, [&](const FormatOption& mine) { return mine.name == option.name; });
      if (!ownToo && given(option.name))
        throw UsageError(std::string(option.name) + " does not apply to " + out + ", a " +
                         std::string(format.name) + ": it " + std::string(option.does));
    }
  }
}

std::string outputExtensions() {
  std::vector<std::string> each;
  for (const OutputFormat& format : kFormats) {
    std::string joined;
    for (std::string_view extension : format.extensions)
      joined += (joined.empty() ? "" : "/") + std::string(extension);
    each.push_back(joined);
  }
  return saidAsList(each);
}

std::string outputFormatNames() {
  std::vector<std::string> names;
  for (const OutputFormat& format : kFormats) names.emplace_back(format.name);
  return saidAsList(names);
}

}  // namespace fithost
