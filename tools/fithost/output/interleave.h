// Pixel interleaving of separate sample planes, the way TIFF and PNG store
// pixels: sample k of pixel i goes to out[i * planes + k].
#pragma once

#include <cstdint>
#include <vector>

namespace fithost {

// Writes count pixels of planes.size() samples of bytes bytes each into out,
// sample k of pixel i from planes[k] + i * bytes; out holds count * planes *
// bytes bytes and overlaps no plane.
void interleaveSamples(const std::vector<const uint8_t*>& planes, int64_t count, int bytes,
                       uint8_t* out);

}  // namespace fithost
