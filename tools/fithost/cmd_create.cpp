// fithost create: a new file through fitFileOpen in a writable mode and one
// fitLayerCreate per layer; the plug-in fills it with zero bytes at close.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "kCommon.h"

namespace fithost {

bool parseSize(const std::string& text, int32_t* width, int32_t* height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  auto number = [](const std::string& part, int32_t* value) {
    if (part.empty() || part.size() > 10 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const long long n = std::stoll(part);
    if (n <= 0 || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

int runCreate(const GlobalOptions& global, const CreateOptions& options) {
  int32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
  if (!parseSize(options.size, &width, &height))
    throw Failure("--size wants WxH with positive numbers, not \"" + options.size + "\"");
  if (!parseSize(options.tile, &tileWidth, &tileHeight))
    throw Failure("--tile wants WxH with positive numbers, not \"" + options.tile + "\"");

  Session session({global.pluginPath, false, false});
  const FitPlugin& p = session.plugin();
  const std::vector<std::string>& types = session.pixelTypes();
  int32_t typeIndex = -1;
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == options.type) typeIndex = static_cast<int32_t>(i);
  if (typeIndex < 0) {
    std::string known;
    for (const std::string& t : types) known += " " + t;
    throw Failure("unknown pixel type \"" + options.type + "\"; the plug-in offers" + known);
  }

  // Offsets in a FIT file are signed 32-bit: refuse what the file could not address.
  const int64_t bits = options.type == "u1" ? 1 : int64_t{bytesPerSample(options.type)} * 8;
  const int64_t tiles = ((int64_t{width} + tileWidth - 1) / tileWidth) *
                        ((int64_t{height} + tileHeight - 1) / tileHeight) * options.layers;
  const int64_t fullSize = 80 + tiles * ((int64_t{tileWidth} * bits + 7) / 8) * tileHeight;
  if (fullSize > INT32_MAX)
    throw Failure("the file would be 2 GiB or larger, beyond what FIT holds");

  std::error_code ec;
  if (std::filesystem::exists(options.out, ec)) {
    if (!options.overwrite) throw Failure(options.out + " exists; pass --overwrite to replace it");
    if (!std::filesystem::remove(options.out, ec))
      throw Failure("cannot remove " + options.out + ": " + ec.message());
  }

  FitFile* raw = p.FileOpen(options.out.c_str(), "w+b");
  if (!raw) throw Failure("cannot create " + options.out);
  FileHandle file(p, raw);
  for (int i = 0; i < options.layers; ++i) {
    char* name = nullptr;
    FitLayer* layer = nullptr;
    const int result = p.LayerCreate(file.get(), &name, typeIndex, width, height, 0, &tileWidth,
                                     &tileHeight, &layer);
    kmsc_HeapFree(name);
    LayerHandle owner(p, layer);
    if (result != 0 || !layer) throw Failure("creating layer " + std::to_string(i) + " failed");
  }
  if (file.close() != 0) throw Failure("closing " + options.out + " failed");

  const auto bytes = std::filesystem::file_size(options.out, ec);
  std::printf("created %s: %d x %d, %d layer%s of %s, tiles %d x %d, %llu bytes of zeros\n",
              options.out.c_str(), width, height, options.layers, options.layers == 1 ? "" : "s",
              options.type.c_str(), tileWidth, tileHeight,
              static_cast<unsigned long long>(ec ? 0 : bytes));
  return 0;
}

}  // namespace fithost
