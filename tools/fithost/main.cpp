// fithost: a command-line host for the FIT raster plug-in. It loads libfit.so
// the way a host raster framework does and drives its exports by name.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "commands.h"

namespace {

using namespace fithost;

void addPluginOptions(CLI::App& app, GlobalOptions& global) {
  app.add_option("--plugin", global.pluginPath, "Path of libfit.so (default: the build tree's)")
      ->type_name("PATH");
  app.add_flag("-q,--quiet", global.quiet, "No progress bar");
}

}  // namespace

int main(int argc, char** argv) {
  GlobalOptions global;
  CLI::App app{"fithost: reads SGI FIT images through the fit plug-in", "fithost"};
  app.require_subcommand(1);
  addPluginOptions(app, global);
  app.footer(
      "Examples:\n"
      "  fithost formats\n"
      "  fithost info samples/rgb_bip_u8.fit --json\n"
      "  fithost convert samples/rgb_bip_u8.fit picture.png\n"
      "Run 'fithost COMMAND --help' for the options of a command.\n");

  auto* formats = app.add_subcommand("formats", "Print what the plug-in's instance queries return");
  formats->footer("Example:\n  fithost formats");

  std::vector<std::string> identifyFiles;
  auto* identify = app.add_subcommand(
      "identify", "Say for each file whether it is a FIT file (exit 1 when any is not)");
  identify->add_option("FILE", identifyFiles, "Files to identify")->required();
  identify->footer("Example:\n  fithost identify samples/*.fit README.md");

  InfoOptions info;
  auto* infoCmd = app.add_subcommand("info", "Describe a FIT file");
  infoCmd->add_option("FILE", info.file, "FIT file")->required();
  infoCmd->add_flag("--json", info.json, "Print one JSON object (keys below)");
  infoCmd->footer(
      "JSON keys: file, format, file_size (bytes on disk), width, height, channels,\n"
      "  pixel_type (name, e.g. \"u16\"), pixel_type_index, tile_width, tile_height,\n"
      "  tiles_across, tiles_down, layers (list of {name, layer_type, minimum, maximum}),\n"
      "  transform ([c0..c5], or null when the plug-in gives none), projection, units.\n"
      "The transform maps a map point (x, y) to column c0 x + c1 y + c2, row c3 x + c4 y + c5.\n"
      "Examples:\n  fithost info samples/u16_bsq.fit\n  fithost info samples/u16_bsq.fit --json");

  ConvertOptions convert;
  std::string convertLayers;
  auto* convertCmd = app.add_subcommand("convert", "Decode a FIT file into a TIFF or PNG image");
  convertCmd->add_option("FILE", convert.file, "FIT file")->required();
  convertCmd->add_option("OUT", convert.out, "Output image, .tif/.tiff or .png")->required();
  convertCmd->add_option("--layers", convertLayers, "Layers to write, in order (default: all)")
      ->type_name("NAME,...");
  convertCmd->add_flag("--read-ahead", convert.readAhead, "Decode tiles ahead in a worker thread");
  convertCmd->add_flag("--memmap", convert.memmap, "Read the file through mapped views");
  convertCmd->footer(
      "TIFF keeps every pixel type (u1 as 8-bit 0/1); PNG takes u8 or u16 with 1, 3 or 4 layers.\n"
      "Examples:\n  fithost convert samples/rgb_bip_u8.fit picture.png\n"
      "  fithost convert samples/u16_bsq.fit image.tif --layers Blue,Green,Red");

  ReadOptions read;
  auto* readCmd =
      app.add_subcommand("read", "Read every tile of every layer and print a checksum per layer");
  readCmd->add_option("FILE", read.file, "FIT file")->required();
  readCmd->add_flag("--read-ahead", read.readAhead,
                    "Set VORKA_FIT_USE_THREADS and announce each next tile row before reading");
  readCmd->add_flag("--memmap", read.memmap, "Set the preference fit/use_memmap");
  readCmd->add_option("--threads", read.threads, "Read layers from N host threads at once")
      ->check(CLI::Range(1, 256))
      ->type_name("N");
  readCmd->footer(
      "Each checksum is XXH64 of the layer's image area (tiles cropped to the image), so it\n"
      "does not depend on interleave, tile size, --memmap or --read-ahead.\n"
      "Examples:\n  fithost read samples/hsv_bil_u8.fit\n"
      "  fithost read big.fit --read-ahead --memmap --threads 3");

  CreateOptions create;
  auto* createCmd = app.add_subcommand(
      "create", "Create a zero-filled file through fitFileOpen and fitLayerCreate");
  createCmd->add_option("OUT", create.out, "File to create")->required();
  createCmd->add_option("--size", create.size, "Image size")->required()->type_name("WxH");
  createCmd->add_option("--type", create.type, "Pixel type: u1 u8 s8 u16 s16 u32 s32 f32 f64")
      ->required();
  createCmd->add_option("--layers", create.layers, "Number of layers")
      ->check(CLI::Range(1, 65535))
      ->type_name("N");
  createCmd->add_option("--tile", create.tile, "Tile size (default 128x128)")->type_name("WxH");
  createCmd->add_flag("--overwrite", create.overwrite, "Replace OUT when it exists");
  createCmd->footer("Example:\n  fithost create blank.fit --size 1000x700 --type u8 --layers 3");

  for (CLI::App* sub : {formats, identify, infoCmd, convertCmd, readCmd, createCmd})
    addPluginOptions(*sub, global);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  try {
    if (*formats) return runFormats(global);
    if (*identify) return runIdentify(global, identifyFiles);
    if (*infoCmd) return runInfo(global, info);
    if (*convertCmd) {
      for (size_t start = 0; !convertLayers.empty() && start <= convertLayers.size();) {
        size_t comma = convertLayers.find(',', start);
        if (comma == std::string::npos) comma = convertLayers.size();
        convert.layers.push_back(convertLayers.substr(start, comma - start));
        start = comma + 1;
      }
      return runConvert(global, convert);
    }
    if (*readCmd) return runRead(global, read);
    if (*createCmd) return runCreate(global, create);
  } catch (const Failure& e) {
    std::fprintf(stderr, "fithost: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fithost: %s\n", e.what());
    return 1;
  }
  return 1;
}
