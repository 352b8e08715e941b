// The default file operations of the kCommon stand-in: local files by POSIX
// descriptor, with positioned reads and writes that retry interrupted and
// partial transfers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kCommon/kfio_host.h"

namespace {

// A handle is the descriptor plus one, so that descriptor 0 is not null.
int descriptorOf(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1); }

void* posixOpen(void*, const char* path, const char* mode) {
  int flags = O_RDONLY;
  if (std::strcmp(mode, "r+b") == 0) flags = O_RDWR;
  if (std::strcmp(mode, "w+b") == 0) flags = O_RDWR | O_CREAT | O_TRUNC;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open; it is
  // cleared at once so that every later read and write blocks as usual.
  const int descriptor = open(path, flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (descriptor < 0) return nullptr;
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return reinterpret_cast<void*>(static_cast<intptr_t>(descriptor) + 1);
}

int posixClose(void*, void* handle) { return close(descriptorOf(handle)) == 0 ? 0 : -1; }

int posixStatus(void*, const char* path, KFileStatus* status) {
  struct stat named {};
  *status = KFileStatus{0, 0, 0};
  if (stat(path, &named) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  *status = KFileStatus{1, S_ISDIR(named.st_mode) ? 1 : 0, static_cast<int64_t>(named.st_size)};
  return 0;
}

int64_t posixSize(void*, void* handle) {
  struct stat status {};
  if (fstat(descriptorOf(handle), &status) != 0) return -1;
  return status.st_size;
}

int64_t posixReadAt(void*, void* handle, void* buffer, int64_t count, int64_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t got = pread(descriptorOf(handle), bytes + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done > 0 ? done : -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

int64_t posixWriteAt(void*, void* handle, const void* buffer, int64_t count, int64_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t put =
        pwrite(descriptorOf(handle), bytes + done, static_cast<size_t>(count - done),
               static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done > 0 ? done : -1;
    done += put;
  }
  return done;
}

int posixDescriptor(void*, void* handle) { return descriptorOf(handle); }

constexpr KFileOps kPosixOps = {nullptr,   posixOpen,   posixClose,   posixStatus,
                                posixSize, posixReadAt, posixWriteAt, posixDescriptor};

}  // namespace

extern "C" KHOST_API const KFileOps* kfio_PosixFileOps(void) { return &kPosixOps; }
