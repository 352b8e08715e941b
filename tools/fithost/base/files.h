// What fithost checks about the files it is given before the plug-in sees
// them, so that every refusal names its real reason.
#pragma once

#include <string>
#include <utility>

namespace fithost {

// The reason an errno value gives, in the words fithost's messages use.
std::string reasonOf(int error);

// Why path cannot be an input the plug-in opens (see checkInput); empty when it can.
std::string inputProblem(const std::string& path);

// An input path that checkInput accepted: a command checks its input once and
// hands this on to what opens it.
class CheckedInput {
 public:
  // The path as the command line gave it.
  const std::string& path() const { return path_; }

 private:
  explicit CheckedInput(std::string path) : path_(std::move(path)) {}
  friend CheckedInput checkInput(const std::string& path);
  std::string path_;
};

// Checks that path is an input the plug-in can open: it exists, is readable,
// is a regular file (never a pipe or device, which could block). The checked
// path, or a Failure naming the reason.
CheckedInput checkInput(const std::string& path);

// A Failure "input and output are the same file" when out names input's file,
// by any name: the same path, a symbolic or hard link (same device and inode).
void refuseSameFile(const std::string& input, const std::string& out);

// The file an output named out really replaces: the target of a symbolic link,
// so that the link itself is kept; out otherwise.
std::string outputTarget(const std::string& out);

// Checks that out may be written before anything is read: its folder exists
// and takes new files, and an existing out is a regular file the user may
// write (never a directory). With mayReplace false an existing out is refused.
void checkOutput(const std::string& out, bool mayReplace);

}  // namespace fithost
