// An output written beside its target and renamed over it only once it is
// complete, so that a failure or an interruption never leaves a partial file
// nor touches an existing one. The temporary is named .NAME.fithost-XXXXXX,
// locked (flock) while it is written and marked by an owner record beside
// it, so that a later run can tell the temporaries of runs that were killed
// from those still being written and from the user's own files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace fithost {

class OutputFile {
 public:
  // Removes stale temporaries from target's folder (removeStaleTemporaries),
  // then makes an empty, locked temporary file there; the finished file gets
  // target's mode when target exists. A Failure "cannot create target:
  // reason" when it cannot.
  OutputFile(std::string target, bool quiet);
  // Removes the temporary file unless commit succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The file to write; the signal handlers remove it too.
  const std::string& temporaryPath() const { return temporary_; }
  // Renames the written file over the target, synced first when it replaces
  // one; a Failure naming the reason when that fails.
  void commit();

 private:
  std::string target_;
  std::string temporary_;
  int lock_ = -1;    // the temporary's descriptor, holding its lock until the rename
  mode_t mode_ = 0;  // what the finished file gets: the target's mode, or the umask's
  bool committed_ = false;
};

// Removes the temporaries of fithost in folder that runs that were killed
// left: those whose owner records prove them fithost's and whose runs are
// gone. Says which on stderr unless quiet. A temporary whose lock is held, or
// a file that only looks like one, is never touched.
void removeStaleTemporaries(const std::string& folder, bool quiet);

// Opens path, an output's new temporary, for writing (and reading, which
// libtiff may ask for), making it when missing and never truncating it: ext4
// starts writing back a file truncated to nothing as soon as it is closed,
// which would cost a new file most of what a sync costs. Close-on-exec; -1
// with errno set when it cannot.
int openForWriting(const std::string& path);

}  // namespace fithost
