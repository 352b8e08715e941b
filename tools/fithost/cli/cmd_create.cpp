// fithost create: a new file through fitFileOpen in a writable mode and one
// fitLayerCreate per layer; the plug-in fills it with zero bytes at close and
// writes no header, so fithost, as the host, writes the header after it.
// The file is made beside OUT and renamed over it once complete.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/sample_types.h"
#include "base/text.h"
#include "cli/commands.h"
#include "format/colour_models.h"
#include "format/geometry.h"
#include "format/writer.h"
#include "input/file_layout.h"
#include "input/session.h"
#include "kCommon.h"
#include "output/output_file.h"

namespace fithost {
namespace {

struct CreateOptions {
  std::string out;
  std::string size;  // WxH
  std::string type;  // pixel-type name
  int layers = 1;
  std::string tile;  // WxH; the writer's default tile when empty
  bool overwrite = false;
};

// The image and tile sizes asked for.
struct CreateSize {
  int32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
};

int32_t pixelTypeIndex(const Session& session, const std::string& name) {
  const std::vector<std::string>& types = session.pixelTypes();
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == name) return static_cast<int32_t>(i);
  throw UsageError("unknown pixel type \"" + name + "\"; the plug-in offers " + joined(types));
}

// The layout of the created file: what fithost gives fitLayerCreate, over the
// plug-in's defaults for a new file (BSQ, one channel a tile, data right after
// the header, minimum and maximum 0). The writer's colour model for the
// count (grey, RGB, else luminance channels) and coordinate space 1 make a
// file that every reader decodes and places. A Failure when the file could
// not hold it.
fit::FitLayout createdLayout(const CreateSize& g, int32_t typeIndex, int layers) {
  fit::FitLayout layout = fit::layoutDefaults();
  layout.width = g.width;
  layout.height = g.height;
  layout.channelCount = layers;
  layout.pixelTypeIndex = typeIndex;
  layout.tileWidth = g.tileWidth;
  layout.tileHeight = g.tileHeight;
  layout.colourModel = fit::defaultColourModel(layers);
  layout.coordinateSpace = 1;
  fit::Geometry derived{};
  if (const char* field = fit::geometryCheck(fit::geometryInputOf(layout), &derived))
    throw Failure(fit::geometryRefusal(field));
  fit::geometryStore(layout, derived);
  return layout;
}

// Creates the layers of layout in path and closes it; a Failure with the
// reason when the plug-in or the file system refuses, or the file falls short
// of the layout's full size.
void makeFile(const Session& session, const std::string& path, const std::string& name,
              const fit::FitLayout& layout) {
  const FitPlugin& p = session.plugin();
  FitFile* raw = p.FileOpen(path.c_str(), "w+b");
  if (!raw) throw Failure("cannot create " + name);
  FileHandle file(p, raw);
  for (int i = 0; i < layout.channelCount; ++i) {
    char* layerName = nullptr;
    FitLayer* layer = nullptr;
    int32_t tileWidth = layout.tileWidth, tileHeight = layout.tileHeight;
    const int result = p.LayerCreate(file.get(), &layerName, layout.pixelTypeIndex, layout.width,
                                     layout.height, 0, &tileWidth, &tileHeight, &layer);
    kmsc_HeapFree(layerName);
    LayerHandle owner(p, layer);
    if (result != 0 || !layer) throw Failure("creating layer " + std::to_string(i) + " failed");
  }
  errno = 0;
  const bool closed = file.close() == 0;
  const int error = errno;
  struct stat status {};
  if (!closed || stat(path.c_str(), &status) != 0 || status.st_size != fit::fullSizeOf(layout))
    throw Failure("writing " + name + " failed" + (error ? ": " + reasonOf(error) : ""));
}

int runCreate(const GlobalOptions& global, const CreateOptions& options) {
  const SampleFormat* type = findSampleFormat(options.type);
  if (!type) throw UsageError("unknown pixel type \"" + options.type + "\"");
  CreateSize g;
  parseSize(options.size, &g.width, &g.height);
  if (!options.tile.empty()) {
    parseSize(options.tile, &g.tileWidth, &g.tileHeight);
  } else {
    g.tileWidth = static_cast<int32_t>(fit::defaultTileSize(g.width, type->index, true));
    g.tileHeight = static_cast<int32_t>(fit::defaultTileSize(g.height, type->index, false));
  }
  // Refuse what the file's header could not address.
  const fit::FitLayout layout = createdLayout(g, type->index, options.layers);
  const std::string target = outputTarget(options.out);
  checkOutput(target, options.overwrite);

  Session session({global.pluginPath, false, false});
  if (pixelTypeIndex(session, options.type) != layout.pixelTypeIndex)
    throw Failure("the plug-in lists pixel type " + options.type + " at another index");
  OutputFile output(target, global.quiet);
  makeFile(session, output.temporaryPath(), options.out, layout);
  writeHeader(output.temporaryPath(), options.out, layout);
  output.commit();
  if (!global.quiet)
    std::printf(
        "created %s: %d x %d, %d layer%s of %s, tiles %d x %d, %lld bytes, every sample 0\n",
        options.out.c_str(), g.width, g.height, options.layers, options.layers == 1 ? "" : "s",
        options.type.c_str(), g.tileWidth, g.tileHeight,
        static_cast<long long>(fit::fullSizeOf(layout)));
  return 0;
}

// The --size and --tile check: a usage error unless the value is WxH.
CLI::Validator sizeValidator() {
  return CLI::Validator(
      [](std::string& text) {
        int32_t w = 0, h = 0;
        return parseSize(text, &w, &h) ? std::string()
                                       : "wants WxH with positive numbers, not \"" + text + "\"";
      },
      "WxH");
}

}  // namespace

Command addCreateCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<CreateOptions>();
  CLI::App* sub = app.add_subcommand(
      "create", "Create a file of zeros through fitFileOpen and fitLayerCreate, with its header");
  sub->add_option("OUT", options->out, "File to create")->required();
  sub->add_option("--size", options->size, "Image size")
      ->required()
      ->check(sizeValidator())
      ->type_name("WxH");
  sub->add_option("--type", options->type, "Pixel type: u1 u8 s8 u16 s16 u32 s32 f32 f64")
      ->required();
  sub->add_option("--layers", options->layers, "Number of layers")
      ->check(CLI::Range(1, 65535))
      ->type_name("N");
  sub->add_option("--tile", options->tile, "Tile size (default 256x256, cut to the image)")
      ->check(sizeValidator())
      ->type_name("WxH");
  sub->add_flag("--overwrite", options->overwrite,
                "Replace OUT when it exists (never a directory)");
  sub->footer(
      "OUT is made beside itself; an existing OUT is replaced, with --overwrite, only once the\n"
      "new one is complete.\n"
      "Example:\n  fithost create blank.fit --size 1000x700 --type u8 --layers 3");
  return {sub, [&global, options] { return runCreate(global, *options); }};
}

}  // namespace fithost
