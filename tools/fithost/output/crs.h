// A coordinate system named on the command line (convert --srs), read by
// PROJ and reduced to what GeoTIFF's keys name: an EPSG code of a projected
// or geographic system.
#pragma once

#include <string>

namespace fithost {

// A coordinate system as GeoTIFF keys give it.
struct GeoCrs {
  bool projected = false;  // else geographic
  int epsg = 0;            // below 32767, as a key's short holds it
  std::string name;        // PROJ's name of it, for the citation key
};

// The coordinate system text names: "EPSG:n", WKT, or anything else PROJ
// reads, that is or PROJ identifies as an EPSG projected or two-dimensional
// geographic system. A UsageError saying why when text is none of these.
GeoCrs crsNamed(const std::string& text);

}  // namespace fithost
