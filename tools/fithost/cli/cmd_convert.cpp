// fithost convert: decodes the chosen layers and writes them, cropped to the
// image, as one image of an output format (output/formats.h) with a sample
// per layer. The image is written beside OUT and renamed over it once complete.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/sample_types.h"
#include "base/text.h"
#include "cli/commands.h"
#include "common/world_file.h"
#include "input/file_layout.h"
#include "input/session.h"
#include "input/transform_read.h"
#include "output/formats.h"
#include "output/output_file.h"

namespace fithost {
namespace {

struct ConvertOptions {
  std::string file;
  std::string out;
  std::vector<std::string> layers;  // names or indices; empty: all
  bool overwrite = false;
  const CLI::App* command = nullptr;  // to ask which options the command line gave
  bool memmap = false;
  bool allowMissing = false;
  ConvertSettings settings;  // read-ahead, and what the formats read
};

// What the checks before anything is read found, each check made once: the
// output's format (its options checked), the input, and the output's target.
struct ConvertStart {
  const OutputFormat* format;
  CheckedInput input;
  std::string target;
};

// Refuses what would harm a file, before anything is read.
ConvertStart checkFiles(const ConvertOptions& options, ConvertSettings& settings) {
  const OutputFormat& format = outputFormatOf(options.out);
  refuseOtherFormatsOptions(format, options.out, [&options](std::string_view name) {
    return options.command->get_option(std::string(name))->count() > 0;
  });
  if (format.checkSettings) format.checkSettings(settings);
  CheckedInput input = checkInput(options.file);
  refuseSameFile(options.file, options.out);
  std::string target = outputTarget(options.out);
  checkOutput(target, options.overwrite);
  return {&format, std::move(input), std::move(target)};
}

// Closes the layers and the file, then puts the output in place; says what
// it wrote and, when a world file placed it, which.
int finishConvert(const GlobalOptions& global, const ConvertOptions& options, FileHandle& file,
                  const ConvertSource& source, OutputFile& output, const std::string& placedBy) {
  source.layers->clear();
  if (file.close() != 0) throw Failure("closing " + options.file + " failed");
  output.commit();
  const LayerGeometry& g = source.geometry;
  const std::vector<std::string>& names = source.names;
  if (!global.quiet)
    std::printf("wrote %s: %d x %d, %zu layer%s (%s) of %s%s\n", options.out.c_str(), g.width,
                g.height, names.size(), names.size() == 1 ? "" : "s", joined(names).c_str(),
                source.pixelType.c_str(),
                placedBy.empty() ? "" : (", placed by " + placedBy).c_str());
  return 0;
}

int runConvert(const GlobalOptions& global, const ConvertOptions& options) {
  ConvertSettings settings = options.settings;
  settings.quiet = global.quiet;
  const ConvertStart start = checkFiles(options, settings);
  Session session({global.pluginPath, settings.readAhead, options.memmap});
  const FitPlugin& p = session.plugin();
  std::vector<std::string> available;
  FileHandle file = session.openImage(start.input, &available);
  ConvertSource source;
  source.session = &session;
  const FileLayout layout = fileLayoutOf(options.file);
  source.positions = chooseLayers(available, options.layers, layout.layout.colourModel,
                                  start.format->colourOrder, options.file);
  for (size_t at : source.positions) source.names.push_back(available[at]);
  // A header may claim a million layers: refuse what the output cannot hold
  // before opening them.
  if (start.format->checkLayers) start.format->checkLayers(source);
  std::vector<OpenLayer> layers;
  for (size_t at : source.positions) layers.push_back(openLayer(p, file.get(), available[at]));
  source.layers = &layers;
  const LayerGeometry g = commonGeometry(session.pixelTypes(), layers, options.file);
  if (!start.format->layersInGroups)
    checkRowsForAll(session.pixelTypes(), g, layers.size(), options.file);
  checkTilesPresent(options.file, layout.tiles, options.allowMissing, global.quiet);
  source.geometry = g;
  source.pixelType = session.pixelTypeName(g.pixelType);
  source.bytesPerSample = bytesPerSample(source.pixelType);
  if (!start.format->layersInGroups && static_cast<int64_t>(layers.size()) * g.width *
                                               std::min(g.tileHeight, g.height) *
                                               source.bytesPerSample >
                                           kMaxBufferBytes)
    throw Failure("too many layers to convert at once; choose some with --layers");

  // Every layer shares the file's transform; a world file beside the file
  // places it instead, as it does in GIS readers.
  if (const auto transform = readLayerTransform(p, layers.front().handle.get()))
    if (transform->coefficients)
      source.geoTransform = fit::host::geoTransformOf(*transform->coefficients);
  const std::optional<fit::host::WorldFile> world =
      start.format->placed ? fit::host::findWorldFile(options.file) : std::nullopt;
  if (world) source.geoTransform = world->geoTransform;
  source.fileLayout = layout.layout;
  std::optional<OutputFile> output;
  start.format->write(
      source, settings,
      [&output, &start, quiet = global.quiet] {
        output.emplace(start.target, quiet);
        return output->temporaryPath();
      },
      options.out);
  return finishConvert(global, options, file, source, *output, world ? world->path : "");
}

}  // namespace

Command addConvertCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<ConvertOptions>();
  CLI::App* sub =
      app.add_subcommand("convert", "Decode a FIT file into a " + outputFormatNames() + " image");
  sub->add_option("FILE", options->file, "FIT file")->required();
  sub->add_option("OUT", options->out, "Output image, " + outputExtensions())->required();
  sub->add_option("--layers", options->layers,
                  "Layers to write, in order, by name or 0-based index (default: all)")
      ->delimiter(',')
      ->type_name("NAME|INDEX,...");
  sub->add_flag("--read-ahead", options->settings.readAhead,
                "Decode tiles ahead in a worker thread");
  sub->add_flag("--memmap", options->memmap,
                "Read the file through mapped views (no other program may shrink it meanwhile)");
  sub->add_flag("--allow-missing", options->allowMissing,
                "Convert a file that holds fewer tiles than its grid, the missing ones as zeros");
  sub->add_flag("--overwrite", options->overwrite,
                "Replace OUT when it exists (never a directory)");
  options->command = sub;
  std::string footer =
      "OUT is written beside itself; an existing OUT is replaced, with --overwrite, only once\n"
      "the new one is complete. An option of one output format is refused for another.\n";
  for (const OutputFormat& format : outputFormats()) {
    format.addOptions(*sub, options->settings);
    footer += format.help;
  }
  sub->footer(footer +
              "Examples:\n  fithost convert samples/rgb_bip_u8.fit picture.png\n"
              "  fithost convert samples/u16_bsq.fit look.png --scale --layers 0\n"
              "  fithost convert samples/u16_bsq.fit image.tif --compress zstd\n"
              "  fithost convert samples/u16_bsq.fit image.tif --layers Blue,Green,Red\n"
              "  fithost convert samples/u16_bsq.fit image.tif --layers 2,1,0\n"
              "  fithost convert samples/hsv_bil_u8.fit bands.fit --interleave BSQ --tile 256x256");
  return {sub, [&global, options] { return runConvert(global, *options); }};
}

}  // namespace fithost
