#include "common/world_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "common/descriptor.h"
#include "common/numbers.h"

namespace fit::host {
namespace {

// A world file is six short lines; anything longer is some other file.
constexpr size_t kMostWorldFileBytes = size_t{64} * 1024;

std::string lowerCase(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

std::string upperCase(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Where the dot of path's extension is: in its last name, not leading it;
// path's size when it has none.
size_t extensionDot(const std::string& path) {
  const size_t nameStart = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  const size_t dot = path.rfind('.');
  return dot == std::string::npos || dot <= nameStart ? path.size() : dot;
}

// path with its extension replaced by extension (added when it has none).
std::string withExtension(const std::string& path, const std::string& extension) {
  return path.substr(0, extensionDot(path)) + "." + extension;
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
    line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.remove_suffix(1);
  return line;
}

// The text of the regular file at path, when it is one of world-file size.
std::optional<std::string> smallFileText(const std::string& path) {
  // Non-blocking, so that a FIFO of that name cannot hang the open.
  Descriptor file(path, O_RDONLY | O_NONBLOCK);
  struct stat status {};
  if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) > kMostWorldFileBytes)
    return std::nullopt;
  std::string text(static_cast<size_t>(status.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

std::vector<std::string> worldFileExtensions(const std::string& path) {
  std::vector<std::string> out;
  const size_t dot = extensionDot(path);
  const std::string extension = dot < path.size() ? lowerCase(path.substr(dot + 1)) : "";
  if (extension.size() >= 2) {
    out.push_back(std::string{extension.front(), extension.back(), 'w'});
    out.push_back(extension + "w");
  }
  out.push_back("wld");
  return out;
}

std::optional<GeoTransform> parseWorldFile(std::string_view text) {
  double w[6];
  int found = 0;
  while (found < 6 && !text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    const std::optional<double> value = numberOf(line);
    if (!value) return std::nullopt;
    w[found++] = *value;
  }
  if (found < 6) return std::nullopt;
  // The lines are A (x size), D, B, E (y size), C, F: x = A col + B row + C
  // from the first pixel's centre, moved half a pixel in GIS readers' order
  // of operations, so that the corner is theirs to the bit.
  const GeoTransform g{w[4] - 0.5 * w[0] - 0.5 * w[2], w[0], w[2],
                       w[5] - 0.5 * w[1] - 0.5 * w[3], w[1], w[3]};
  if (g[1] * g[5] - g[2] * g[4] == 0) return std::nullopt;
  return g;
}

std::optional<WorldFile> findWorldFile(const std::string& path) {
  for (const std::string& extension : worldFileExtensions(path)) {
    std::string name = withExtension(path, extension);
    if (!exists(name)) name = withExtension(path, upperCase(extension));
    const std::optional<std::string> text = smallFileText(name);
    if (!text) continue;
    if (const std::optional<GeoTransform> g = parseWorldFile(*text)) return WorldFile{name, *g};
  }
  return std::nullopt;
}

}  // namespace fit::host
