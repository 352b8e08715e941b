// The output writers' libraries (libtiff, libgeotiff, zlib, and PROJ for
// --srs), loaded on
// first use: fithost links none of them, so info and read start without them
// and all that they pull in (PROJ, curl and more). The writers call the
// libraries' functions by their own names; libraries.cpp defines each one
// used as a forwarder to the library's own, found when first called.
#pragma once

namespace fithost {

enum class OutputLibrary { kTiff, kGeoTiff, kZlib, kProj };

// Loads library now, so that a writer fails before it makes its file; a
// Failure "cannot load <soname>: <reason>" when it cannot be loaded.
void loadOutputLibrary(OutputLibrary library);

}  // namespace fithost
