#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/failure.h"

namespace fithost {
namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string folderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

}  // namespace

std::string reasonOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case EROFS:
      return "read-only file system";
    case ENOENT:
      return "no such file";
    case EFBIG:
      return "file too large (beyond the file-size limit)";
    case ENOSPC:
      return "no space left on the device";
    case EDQUOT:
      return "disk quota exceeded";
    default:
      return std::strerror(error);
  }
}

std::string inputProblem(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return reasonOf(errno == ENOTDIR ? ENOENT : errno);
  if (!S_ISREG(status.st_mode))
    return std::string("not a regular file (") + kindOf(status.st_mode) + ")";
  if (access(path.c_str(), R_OK) != 0) return reasonOf(errno);
  return "";
}

CheckedInput checkInput(const std::string& path) {
  if (const std::string problem = inputProblem(path); !problem.empty())
    throw Failure("cannot open " + path + ": " + problem);
  return CheckedInput(path);
}

void refuseSameFile(const std::string& input, const std::string& out) {
  struct stat in {
  }, target{};
  if (stat(input.c_str(), &in) != 0 || stat(out.c_str(), &target) != 0) return;
  if (in.st_dev == target.st_dev && in.st_ino == target.st_ino)
    throw Failure("input and output are the same file");
}

std::string outputTarget(const std::string& out) {
  struct stat status {};
  if (lstat(out.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return out;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(out, ec);
  return ec ? out : target.string();
}

void checkOutput(const std::string& out, bool mayReplace) {
  const std::string folder = folderOf(out);
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    throw Failure("cannot create " + out + ": no such folder");
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    throw Failure("cannot create " + out + ": " + reasonOf(errno));
  if (stat(out.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) throw Failure(out + " is a directory; fithost never replaces one");
  if (!S_ISREG(status.st_mode))
    throw Failure(out + " is not a regular file (" + kindOf(status.st_mode) + ")");
  if (!mayReplace) throw Failure(out + " exists; pass --overwrite to replace it");
  if (access(out.c_str(), W_OK) != 0) throw Failure("cannot write " + out + ": " + reasonOf(errno));
}

}  // namespace fithost
