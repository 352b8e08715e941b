// The coordinate spaces of the header: where on the map the first stored
// pixel lies and which way stored rows run, in words for hosts to show.
#pragma once

#include <array>
#include <cstdint>

namespace fit {

// Words for coordinate space 1..8 (map x grows to the right, map y upwards).
inline constexpr std::array<const char*, 8> kCoordinateSpaceTitles{
    "first pixel upper left, rows run left to right",
    "first pixel upper right, rows run right to left",
    "first pixel lower right, rows run right to left",
    "first pixel lower left, rows run left to right",
    "first pixel lower left, rows run bottom to top",
    "first pixel upper left, rows run top to bottom",
    "first pixel upper right, rows run top to bottom",
    "first pixel lower right, rows run bottom to top",
};

// The words of a coordinate space, or null for a space the format does not define.
constexpr const char* coordinateSpaceTitle(int32_t space) {
  return space >= 1 && space <= 8 ? kCoordinateSpaceTitles[static_cast<size_t>(space - 1)]
                                  : nullptr;
}

}  // namespace fit
