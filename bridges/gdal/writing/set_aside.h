// The files the driver keeps beside a target: the temporary a write makes
// (see beside_file.h) and the files a delete sets aside. GDAL deletes an
// existing dataset at a target before it calls the driver's CreateCopy (and
// rasterio deletes before writing), so a copy that then fails would lose it.
// The driver's delete therefore renames the file and its sidecars to locked,
// recorded names beside them (fit::host::setAside); they come back when a
// copy to that path fails, and go only when a copy to that same path has
// renamed its new file into place, or when this process exits cleanly or
// unloads the driver. Files set aside by a process that is gone are put back
// under their names at the next use of the driver in their folder. In
// /vsimem/, which only this process sees, they are renamed aside without
// locks or records; elsewhere off the disk the delete removes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/temporaries.h"
#include "gdal_priv.h"

namespace fitgdal {

// What the driver's temporaries and set-aside files are named by:
// .NAME.libfit-XXXXXX (each with its owner record, .NAME.libfit-XXXXXX.owner).
inline constexpr std::string_view kTemporaryMark = ".libfit-";

// GDAL's Delete: path and its sidecars gone from their names at once, kept
// aside for a copy that may follow; CE_Failure after a CPLError when path is
// no FIT file or a file cannot be moved, with every file left in its place.
CPLErr DeleteSettingAside(const char* path);

// Cleans path's folder of what processes that are gone left there: their
// set-aside files are put back under their names when those are free, their
// temporaries removed, each with a CE_Warning; nothing else is touched. Does
// the folder once per process unless always. True when a file was put back.
bool TidyFolderOf(const char* path, bool always);

// Removes everything this process set aside and no copy claimed (the driver's
// unload; also run at exit).
void RemoveAllSetAside(GDALDriver* driver);

// What deletes set aside from a path, held for a write to that path: put back
// in place when the write fails, unless dropped.
class SetAsideClaim {
 public:
  // Claims everything set aside from path, if anything.
  explicit SetAsideClaim(const std::string& path);
  // Puts the files back unless drop was called.
  ~SetAsideClaim();
  SetAsideClaim(const SetAsideClaim&) = delete;
  SetAsideClaim& operator=(const SetAsideClaim&) = delete;

  // The mode of the file set aside from the path itself, or -1 when none
  // was: a write replacing it keeps its mode and is synced before its rename.
  int setAsideMode() const;
  // Removes the files set aside: the write has renamed its file into place.
  void drop();

 private:
  std::vector<fit::host::SetAsideFile> files_;
};

}  // namespace fitgdal
