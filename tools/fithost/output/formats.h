// The output formats of convert, one row each: the file names it takes, the
// options it reads, its help line and its writer. convert asks this table
// alone, so a new format is one row here and one writer file.
#pragma once

#include <CLI/CLI.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/convert_source.h"

namespace fithost {

struct OutputFormat {
  std::string_view name;                         // as the help names it: "TIFF"
  std::span<const std::string_view> extensions;  // with the dot, lower case; the first is suggested
  std::string_view help;                         // convert's help footer lines for it
  // Adds the options the format reads to convert's command line.
  void (*addOptions)(CLI::App& convert, ConvertSettings& settings);
  // Refuses bad options before anything is read; null when there is nothing to check.
  void (*checkSettings)(ConvertSettings& settings);
  // Writes the source into the file open makes; messages call it name.
  void (*write)(const ConvertSource& source, const ConvertSettings& settings,
                const OpenOutput& open, const std::string& name);
};

// Every output format, in the order the help lists them.
std::span<const OutputFormat> outputFormats();

// The format whose extension ends path (any case); a UsageError naming the
// extensions to choose from when none does.
const OutputFormat& outputFormatOf(const std::string& path);

// The extensions as the help lists them: ".tif/.tiff or .png".
std::string outputExtensions();
// The format names joined as the help says them: "TIFF or PNG".
std::string outputFormatNames();

}  // namespace fithost
