// The host's file operations of the GDAL driver: every path goes through
// GDAL's virtual file systems (/vsizip/, /vsimem/, /vsicurl/, /vsis3/ ...),
// except plain local paths, which stay native files so that mapped views work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/fetched_ranges.h"

namespace fitgdal {

// Makes GDAL's VSI layer the file operations through which the plug-in
// opens, sizes, reads and writes files; once per process.
void installVsiFiles();
// True when path is a file of the local file system, which can be mapped.
bool isNativePath(const char* path);
// True when path lives on a network file system, where each read is a request.
bool isRemotePath(const char* path);
// A new store of bytes fetched ahead for path, which files of path that the
// plug-in opens from now on consult before they read (until another store
// is made for path).
std::shared_ptr<FetchedRanges> newFetchedRanges(const std::string& path);

}  // namespace fitgdal
