#include "pixel_types.h"

namespace fithost {
namespace {

constexpr PixelType kPixelTypes[] = {
    {"u1", 1, 1, SampleKind::kUnsigned}, {"u8", 1, 8, SampleKind::kUnsigned},
    {"s8", 1, 8, SampleKind::kSigned},   {"u16", 2, 16, SampleKind::kUnsigned},
    {"s16", 2, 16, SampleKind::kSigned}, {"u32", 4, 32, SampleKind::kUnsigned},
    {"s32", 4, 32, SampleKind::kSigned}, {"f32", 4, 32, SampleKind::kFloat},
    {"f64", 8, 64, SampleKind::kFloat},
};

}  // namespace

const PixelType* findPixelType(std::string_view name) {
  for (const PixelType& t : kPixelTypes)
    if (name == t.name) return &t;
  return nullptr;
}

int bytesPerSample(std::string_view name) {
  const PixelType* t = findPixelType(name);
  return t ? t->bytes : 0;
}

}  // namespace fithost
