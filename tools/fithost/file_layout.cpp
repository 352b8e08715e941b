#include "file_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "failure.h"
#include "files.h"
#include "format/header.h"
#include "kCommon.h"

namespace fithost {
namespace {

// An open file descriptor, closed at scope end.
class Descriptor {
 public:
  Descriptor(const std::string& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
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

// Reads up to bytes.size() bytes at offset 0; the count read, -1 on an error.
ssize_t readHeaderBytes(int fd, fit::HeaderBytes& bytes) {
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

FileLayout readFileLayout(const std::string& path) {
  Descriptor file(path, O_RDONLY);
  if (file.get() < 0) throw Failure("cannot read the header of " + path + ": " + reasonOf(errno));
  fit::HeaderBytes bytes{};
  const ssize_t got = readHeaderBytes(file.get(), bytes);
  struct stat status;
  if (got < 0 || fstat(file.get(), &status) != 0)
    throw Failure("cannot read the header of " + path + ": " + reasonOf(errno));
  if (got < fit::header::kReadSize) throw Failure(path + " is too short to hold a header");
  // The plug-in's own defaults and decoder, so fithost sees what the plug-in saw.
  FileLayout out{fit::layoutDefaults(), {}};
  KErrReport* report = nullptr;
  fit::headerDecode(bytes, &out.layout, &report);
  if (report) {
    kerr_DeleteErrorReportEx(&report);
    throw Failure("the header of " + path + " is refused");
  }
  out.tiles = fit::tileCountOf(out.layout, status.st_size);
  return out;
}

void checkTilesPresent(const std::string& path, bool allowMissing, bool quiet) {
  const fit::TileCount tiles = readFileLayout(path).tiles;
  if (tiles.present >= tiles.total) return;
  const std::string missing = std::to_string(tiles.total - tiles.present) + " of " +
                              std::to_string(tiles.total) + " tiles are missing from " + path;
  if (!allowMissing) throw Failure(missing + "; pass --allow-missing to read them as zeros");
  if (!quiet) std::fprintf(stderr, "fithost: warning: %s; they read as zeros\n", missing.c_str());
}

std::string interleaveName(int32_t code) {
  switch (code) {
    case fit::kInterleaveBIP:
      return "BIP";
    case fit::kInterleaveBIL:
      return "BIL";
    case fit::kInterleaveBSQ:
      return "BSQ";
    default:
      return "#" + std::to_string(code);
  }
}

void writeHeader(const std::string& path, const std::string& name, const fit::FitLayout& layout) {
  const fit::HeaderBytes bytes = fit::headerEncode(layout);
  Descriptor file(path, O_WRONLY);
  ssize_t written = -1;
  if (file.get() >= 0) {
    do {
      written = pwrite(file.get(), bytes.data(), bytes.size(), 0);
    } while (written < 0 && errno == EINTR);
  }
  int error = written < 0 ? errno : 0;
  if (written >= 0 && static_cast<size_t>(written) != bytes.size()) error = EIO;
  if (file.get() >= 0) {
    const int closeError = file.close();
    if (!error) error = closeError;
  }
  if (error) throw Failure("writing the header of " + name + " failed: " + reasonOf(error));
}

}  // namespace fithost
