// Sample widths of the host pixel types: the one table of bytes per sample in
// memory, shared by the plug-in's pixel-type table and the platform libraries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kCommon.h"

namespace khost {

// Bytes a sample of the host pixel type takes in memory; 0 for a code that is no pixel type.
constexpr size_t sampleBytes(int32_t type) {
  switch (type) {
    case KPX_U1:
    case KPX_U8:
    case KPX_S8:
      return 1;
    case KPX_U16:
    case KPX_S16:
      return 2;
    case KPX_U32:
    case KPX_S32:
    case KPX_F32:
      return 4;
    case KPX_F64:
      return 8;
    default:
      return 0;
  }
}

}  // namespace khost
