// The files a host keeps beside its outputs: temporaries it writes and
// renames over a target once complete, and a user's files it has set aside
// (renamed out of the way) until a copy over them ends. Each is named
// .NAME<mark>XXXXXX, held locked (flock) by the process that made it, and
// has an owner record beside it, .NAME<mark>XXXXXX.owner, that names the
// file's device and inode, the kind, the owning process (pid, start time
// and boot) and, for a set-aside file, the name it came from (and for a
// sidecar, the inode of its dataset's file, set aside with it). A clean-up
// takes only a file its record proves ours and whose owner is gone: a name
// alone never counts, so a user's look-alike file is never touched. The
// records are plain files, so this works on every local file system (tmpfs
// and ext4 alike, with or without user extended attributes).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fit::host {

// The suffix an owner record adds to the name of the file it marks.
inline constexpr std::string_view kOwnerSuffix = ".owner";

// Makes an empty temporary for target in target's folder, locks it and
// records it as this process's; its descriptor (close-on-exec) with its path
// in *path, or -1 with errno set.
int lockedTemporaryFor(const std::string& target, std::string_view mark, std::string* path);

// A user's file set aside: where it now is, the descriptor that holds its
// lock while this process keeps it, its inode, and for a sidecar the inode
// of the file of its dataset, set aside with it (0 for that file itself).
struct SetAsideFile {
  std::string original;
  std::string aside;
  int lock = -1;
  unsigned long long inode = 0;
  unsigned long long datasetInode = 0;
};

// Moves the file (or symbolic link) at path to a new name beside it, locked
// and recorded as set aside by this process (the record is written before
// the move, so no moment leaves it unmarked); false with errno set and path
// untouched when it cannot or path is anything else (EISDIR for a folder).
// A sidecar names the file of its dataset, set aside before it, as dataset:
// a clean-up then puts it back only once that file is back.
bool setAside(const std::string& path, std::string_view mark, SetAsideFile* moved,
              const SetAsideFile* dataset = nullptr);

// Renames a set-aside file back to its name, never over a file that came
// there meanwhile (false, errno EEXIST, the file kept aside and marked);
// its record goes once it is back. Closes the lock either way.
bool putBack(const SetAsideFile& file);

// Removes a file of ours (a temporary or a set-aside file) and then its
// record, and closes descriptor (when not -1).
void removeOwned(const std::string& path, int descriptor);

// Renames the temporary open as descriptor over target, after giving it mode.
// A file that replaces another (one at target, or replacesSetAside: one this
// process set aside from target) is synced first, so that a crash cannot
// leave a short file where the old one was; a new file is not, since the
// rename alone makes it appear whole. Then removes the temporary's record.
// False with errno set when any step fails; the temporary is then still in
// place for its owner to remove.
bool renameIntoPlace(int descriptor, const std::string& temporary, const std::string& target,
                     unsigned mode, bool replacesSetAside);

// What a clean-up of a folder did.
struct Tidied {
  std::vector<std::string> removed;                          // stale temporaries
  std::vector<std::pair<std::string, std::string>> putBack;  // (aside, original)
  std::vector<std::pair<std::string, std::string>> blocked;  // (aside, original taken)
  // Sidecars kept aside with the file of their dataset: (aside, original).
  std::vector<std::pair<std::string, std::string>> keptWith;
};

// In folder, removes the temporaries of mark whose owners are gone and puts
// back under their names the set-aside files whose owners are gone; a file is
// touched only when its record proves it ours, it is unlocked and its owner
// is gone. A sidecar stays aside while the file of its dataset does, so that
// it never comes back beside a file that took that file's name. Records
// whose files are gone are removed too.
Tidied tidyFolder(const std::string& folder, std::string_view mark);

}  // namespace fit::host
