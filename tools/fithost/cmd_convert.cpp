// fithost convert: decodes the chosen layers and writes them, cropped to the
// image, as one TIFF or PNG with a sample per layer. The
// TIFF keeps the stored pixels, georeferenced and with the layer names; the
// PNG is a quick-look drawn the way the map shows it. The image is written
// beside OUT and renamed over it once complete.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_layout.h"
#include "files.h"
#include "geotiff.h"
#include "image_out.h"
#include "output_file.h"
#include "quicklook.h"
#include "sample_types.h"
#include "session.h"
#include "tiff_pixels.h"
#include "transform_read.h"

namespace fithost {
namespace {

struct ConvertOptions {
  std::string file;
  std::string out;
  std::vector<std::string> layers;  // names or indices; empty: all
  bool readAhead = false;
  bool memmap = false;
  bool allowMissing = false;
  std::string compress = "none";
  bool storedOrder = false;
  CLI::Option* scale = nullptr;  // given: scale to 8 bits, by scaleLimits when two
  std::vector<std::string> scaleLimits;
};

double numberOf(const std::string& word) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(word, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != word.size() || used == 0) throw UsageError("--scale takes numbers, not " + word);
  return value;
}

// The quick-look options from the command line; a UsageError for a --scale
// that is neither bare nor LO HI with LO below HI.
QuickLookOptions quickLookOptions(const ConvertOptions& options, const GlobalOptions& global) {
  QuickLookOptions out;
  out.storedOrder = options.storedOrder;
  out.scale = options.scale && options.scale->count() > 0;
  out.readAhead = options.readAhead;
  out.quiet = global.quiet;
  // A bare --scale leaves an empty word behind.
  std::vector<double> l;
  for (const std::string& word : options.scaleLimits)
    if (!word.empty()) l.push_back(numberOf(word));
  if (l.size() == 2 && l[0] < l[1]) out.limits = ScaleLimits{l[0], l[1]};
  if (out.scale && !l.empty() && !out.limits)
    throw UsageError("--scale takes no numbers or two, LO below HI");
  return out;
}

// Refuses what would harm a file, before anything is read.
void checkFiles(const ConvertOptions& options) {
  if (!isTiffName(options.out) && !isPngName(options.out))
    throw UsageError("cannot tell the format of " + options.out + "; name it .tif or .png");
  if (isTiffName(options.out)) tiffCompressionNamed(options.compress);
  checkInput(options.file);
  refuseSameFile(options.file, options.out);
  checkOutput(outputTarget(options.out), true);
}

TiffShape tiffShapeOf(const LayerGeometry& g, const std::string& typeName,
                      const std::vector<std::string>& names, const ConvertOptions& options,
                      const std::optional<MapToPixel>& transform) {
  TiffShape shape;
  shape.width = g.width;
  shape.height = g.height;
  shape.pixelType = typeName;
  shape.names = names;
  shape.tileWidth = g.tileWidth;
  shape.tileHeight = g.tileHeight;
  shape.compression = tiffCompressionNamed(options.compress);
  if (transform && transform->coefficients)
    shape.pixelToMap = invertMapToPixel(*transform->coefficients);
  return shape;
}

// Closes the layers and the file, then puts the output in place.
int finishConvert(const GlobalOptions& global, const ConvertOptions& options, FileHandle& file,
                  std::vector<OpenLayer>& layers, OutputFile& output, const LayerGeometry& g,
                  const std::vector<std::string>& names, const std::string& typeName) {
  layers.clear();
  if (file.close() != 0) throw Failure("closing " + options.file + " failed");
  output.commit();
  if (!global.quiet)
    std::printf("wrote %s: %d x %d, %zu layer%s (%s) of %s\n", options.out.c_str(), g.width,
                g.height, names.size(), names.size() == 1 ? "" : "s", joined(names).c_str(),
                typeName.c_str());
  return 0;
}

int runConvert(const GlobalOptions& global, const ConvertOptions& options) {
  checkFiles(options);
  const std::string target = outputTarget(options.out);
  Session session({global.pluginPath, options.readAhead, options.memmap});
  const FitPlugin& p = session.plugin();
  std::vector<std::string> available;
  FileHandle file = session.openImage(options.file, &available);
  const std::vector<size_t> chosen = chooseLayers(available, options.layers, options.file);
  std::vector<std::string> names;
  std::vector<OpenLayer> layers;
  for (size_t at : chosen) {
    names.push_back(available[at]);
    layers.push_back(openLayer(p, file.get(), available[at]));
  }
  const LayerGeometry g = commonGeometry(session, layers, options.file);
  checkTilesPresent(options.file, options.allowMissing, global.quiet);
  const std::string typeName = session.pixelTypeName(g.pixelType);
  const int bytes = bytesPerSample(typeName);
  if (static_cast<int64_t>(layers.size()) * g.width * std::min(g.tileHeight, g.height) * bytes >
      kMaxBufferBytes)
    throw Failure("too many layers to convert at once; choose some with --layers");

  // Every layer shares the file's transform.
  const std::optional<MapToPixel> transform = readMapToPixel(p, layers.front().handle.get());
  if (isPngName(options.out)) {
    const QuickLookSource source{
        &layers, names, chosen, g, typeName, transform ? transform->coefficients : std::nullopt};
    const QuickLookOptions look = quickLookOptions(options, global);
    checkQuickLook(source, look);
    OutputFile output(target);
    writeQuickLook(session, source, look, output.temporaryPath(), options.out);
    return finishConvert(global, options, file, layers, output, g, names, typeName);
  }
  const TiffShape shape = tiffShapeOf(g, typeName, names, options, transform);
  OutputFile output(target);
  std::unique_ptr<TiffImageSink> sink = openTiff(output.temporaryPath(), options.out, shape);
  writeTiffPixels({&p, &layers, names, chosen, g, bytes}, *sink, options.readAhead, global.quiet);
  return finishConvert(global, options, file, layers, output, g, names, typeName);
}

}  // namespace

Command addConvertCommand(CLI::App& app, const GlobalOptions& global) {
  auto options = std::make_shared<ConvertOptions>();
  CLI::App* sub = app.add_subcommand("convert", "Decode a FIT file into a TIFF or PNG image");
  sub->add_option("FILE", options->file, "FIT file")->required();
  sub->add_option("OUT", options->out, "Output image, .tif/.tiff or .png")->required();
  sub->add_option("--layers", options->layers,
                  "Layers to write, in order, by name or 0-based index (default: all)")
      ->delimiter(',')
      ->type_name("NAME|INDEX,...");
  sub->add_flag("--read-ahead", options->readAhead, "Decode tiles ahead in a worker thread");
  sub->add_flag("--memmap", options->memmap,
                "Read the file through mapped views (no other program may shrink it meanwhile)");
  sub->add_flag("--allow-missing", options->allowMissing,
                "Convert a file that holds fewer tiles than its grid, the missing ones as zeros");
  sub->add_option("--compress", options->compress, "TIFF codec: none, deflate, zstd or lzw")
      ->type_name("CODEC")
      ->capture_default_str();
  options->scale = sub->add_option("--scale", options->scaleLimits,
                                   "PNG: map LO..HI onto 0..255 (default: each layer's minimum "
                                   "and maximum), for any pixel type")
                       ->expected(0, 2)
                       ->type_name("[LO HI]");
  sub->add_flag("--stored-order", options->storedOrder,
                "PNG: keep the rows as stored instead of drawing x to the right, y up");
  sub->footer(
      "OUT is written beside itself and replaces an existing file only once complete.\n"
      "TIFF keeps every pixel type (u1 as 8-bit 0/1) in stored order and tiles of the file's\n"
      "  size, with the georeference as GeoTIFF tags and the layer names as band descriptions.\n"
      "PNG is a quick-look drawn as the map shows it: u8 or u16 as they are, u1 as 1-bit grey,\n"
      "  any type with --scale; 1 or 3 layers, or 2 or 4 when the last is Alpha.\n"
      "Examples:\n  fithost convert samples/rgb_bip_u8.fit picture.png\n"
      "  fithost convert samples/u16_bsq.fit look.png --scale --layers 0\n"
      "  fithost convert samples/u16_bsq.fit image.tif --compress zstd\n"
      "  fithost convert samples/u16_bsq.fit image.tif --layers Blue,Green,Red\n"
      "  fithost convert samples/u16_bsq.fit image.tif --layers 2,1,0");
  return {sub, [&global, options] { return runConvert(global, *options); }};
}

}  // namespace fithost
