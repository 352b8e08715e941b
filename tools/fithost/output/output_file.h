// An output written beside its target and renamed over it only once it is
// complete, so that a failure or an interruption never leaves a partial file
// nor touches an existing one.
#pragma once

#include <sys/types.h>

#include <string>

namespace fithost {

class OutputFile {
 public:
  // Makes an empty temporary file in target's folder, with target's mode when
  // target exists; a Failure "cannot create target: reason" when it cannot.
  explicit OutputFile(std::string target);
  // Removes the temporary file unless commit succeeded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The file to write; the signal handlers remove it too.
  const std::string& temporaryPath() const { return temporary_; }
  // Flushes the written file to disk and renames it over the target; a
  // Failure naming the reason when either fails.
  void commit();

 private:
  std::string target_;
  std::string temporary_;
  mode_t mode_ = 0;  // what the finished file gets: the target's mode, or the umask's
  bool committed_ = false;
};

}  // namespace fithost
