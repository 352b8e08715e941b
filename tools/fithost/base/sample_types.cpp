#include "base/sample_types.h"

#include <array>
#include <cstddef>

#include "format/pixel_types.h"

namespace fithost {
namespace {

// Signedness and float-ness follow from the host pixel type of a row.
constexpr SampleKind kindOf(int32_t hostType) {
  switch (hostType) {
    case KPX_S8:
    case KPX_S16:
    case KPX_S32:
      return SampleKind::kSigned;
    case KPX_F32:
    case KPX_F64:
      return SampleKind::kFloat;
    default:
      return SampleKind::kUnsigned;
  }
}

constexpr auto kTypes = [] {
  std::array<SampleFormat, fit::kPixelTypes.size()> types{};
  for (size_t i = 0; i < types.size(); ++i) {
    const fit::PixelType& row = fit::kPixelTypes[i];
    types[i] = {row.name, static_cast<int32_t>(i), row.bytesPerSample, row.bitsPerSample,
                kindOf(row.hostType)};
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
