// The output formats of convert, one row each: the file names it takes, the
// options it reads, its help line and its writer. convert asks this table
// alone, so a new format is one row here and one writer file.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/convert_source.h"

namespace fithost {

// An option of convert that one format reads, and what it does there.
struct FormatOption {
  std::string_view name;  // as the command line gives it: "--compress"
  std::string_view does;  // "compresses the TIFF's tiles"
};

struct OutputFormat {
  std::string_view name;                         // as the help names it: "TIFF"
  std::span<const std::string_view> extensions;  // with the dot, lower case; the first is suggested
  std::span<const FormatOption> options;         // the options addOptions adds
  // All layers go red, green, blue, alpha first (a file stored BGR or ABGR),
  // as viewers take the first three bands for red, green and blue.
  bool colourOrder;
  // The output lies on the map as GIS readers place the file: a world file
  // beside the input places it.
  bool placed;
  // The writer reads the layers a group at a time, so that no buffer holds
  // a tile row of every layer.
  bool layersInGroups;
  std::string_view help;  // convert's help footer lines for it
  // Adds the options the format reads to convert's command line.
  void (*addOptions)(CLI::App& convert, ConvertSettings& settings);
  // Refuses bad options before anything is read; null when there is nothing to check.
  void (*checkSettings)(ConvertSettings& settings);
  // Refuses, before any layer is opened, layers the format cannot hold (by
  // their count and names, the source's names and positions); null when it
  // holds any.
  void (*checkLayers)(const ConvertSource& source);
  // Writes the source into the file open makes; messages call it name.
  void (*write)(const ConvertSource& source, const ConvertSettings& settings,
                const OpenOutput& open, const std::string& name);
};

// Every output format, in the order the help lists them.
std::span<const OutputFormat> outputFormats();

// The format whose extension ends path (any case); a UsageError naming the
// extensions to choose from when none does.
const OutputFormat& outputFormatOf(const std::string& path);

// A UsageError for the first option of another format that the command line
// gives (given says whether it does) when the output is of format: it names
// the option, the output and what the option does, in the format it is for.
void refuseOtherFormatsOptions(const OutputFormat& format, const std::string& out,
                               const std::function<bool(std::string_view option)>& given);

// The extensions as the help lists them: ".tif/.tiff or .png".
std::string outputExtensions();
// The format names joined as the help says them: "TIFF or PNG".
std::string outputFormatNames();

}  // namespace fithost
