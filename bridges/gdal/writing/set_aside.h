// Files that GDAL deletes before a copy over them, kept aside until the copy
// ends. GDALDriver::CreateCopy deletes an existing dataset at the target
// before it calls the driver, so a copy that then fails would lose it. The
// driver's delete renames the file and its sidecars to locked temporaries
// beside them instead; the copy that follows removes them once it succeeds
// and puts them back when it fails. Files a delete set aside that no copy
// claims are removed once the driver is asked about another path on that
// thread, when the driver unloads or when the process exits; a later copy's stale-temporary
// clean-up removes those of a process that was killed.
#pragma once

#include <string>
#include <vector>

#include "gdal_priv.h"

namespace fitgdal {

// GDAL's Delete: path and its sidecars gone from their names at once, kept
// aside for a copy that may follow; CE_Failure after a CPLError when one
// cannot be moved, with every file left in its place.
CPLErr DeleteSettingAside(const char* path);

// Removes what this thread's deletes set aside and no copy claimed, but for
// a delete of the path except (none when null), which a copy may still claim.
void SettleSetAside(const char* except);

// Removes everything set aside in this process (the driver's unload).
void RemoveAllSetAside(GDALDriver* driver);

// What the delete just before a copy to a path set aside, held for that
// copy: put back in place unless dropped.
class SetAsideClaim {
 public:
  struct File {
    std::string original;
    std::string aside;
    int lock;  // holds the file locked, so that no clean-up takes it for stale
  };
  // Claims what this thread's last delete set aside for path, if anything.
  explicit SetAsideClaim(const std::string& path);
  // Puts the files back unless drop was called.
  ~SetAsideClaim();
  SetAsideClaim(const SetAsideClaim&) = delete;
  SetAsideClaim& operator=(const SetAsideClaim&) = delete;

  // Removes the files set aside: the copy replaced them.
  void drop();

 private:
  std::vector<File> files_;
};

}  // namespace fitgdal
