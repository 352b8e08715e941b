#include "base/sample_types.h"

#include <array>
#include <cstddef>

#include "format/pixel_types.h"

namespace fithost {
namespace {

constexpr auto kTypes = [] {
  std::array<SampleFormat, fit::kPixelTypes.size()> types{};
  for (size_t i = 0; i < types.size(); ++i) {
    const fit::PixelType& row = fit::kPixelTypes[i];
    types[i] = {row.name, static_cast<int32_t>(i), row.bytesPerSample, row.bitsPerSample,
                fit::host::sampleKindOf(row.hostType)};
  }
  return types;
}();

}  // namespace

const SampleFormat* findSampleFormat(std::string_view name) {
  for (const SampleFormat& t : kTypes)
    if (name == t.name) return &t;
  return nullptr;
}

int bytesPerSample(std::string_view name) {
  const SampleFormat* t = findSampleFormat(name);
  return t ? t->bytes : 0;
}

std::string pixelTypeName(const std::vector<std::string>& names, int32_t index) {
  if (index >= 0 && static_cast<size_t>(index) < names.size()) return names[index];
  return "#" + std::to_string(index);
}

}  // namespace fithost
