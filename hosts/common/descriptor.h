// An open file descriptor that closes itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace fit::host {

// An open file descriptor, closed at scope end.
class Descriptor {
 public:
  // Opens path with flags and O_CLOEXEC; get() is negative when the open failed.
  Descriptor(const std::string& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // The descriptor; negative when the open failed or after close().
  int get() const { return fd_; }
  // Closes now, so that a failed close can be reported; the errno on failure.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace fit::host
