#include "common/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "common/descriptor.h"

namespace fit::host {
namespace {

// The letters and digits that end every name of ours.
constexpr size_t kRandomLength = 6;
// The first line of every owner record: what a user's file cannot begin with by accident.
constexpr std::string_view kRecordMagic = "fit host owner record 1\n";
// Records are a few lines; anything longer is not one.
constexpr off_t kLargestRecord = 8192;

enum class Kind { temporary, setAside };

// Who made a file of ours, and what the file is.
struct Record {
  Kind kind = Kind::temporary;
  long pid = 0;
  unsigned long long start = 0;  // the process's start time in clock ticks since boot
  std::string boot;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  std::string original;                 // a set-aside file's name, in the same folder
  unsigned long long datasetInode = 0;  // a sidecar's: the file of its dataset, set aside with it
};

std::string readSmallFile(const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), std::fclose);
  if (!file) return {};
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  return text;
}

std::string bootId() {
  std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id;
}

// A process's start time, which tells it from a later process given the
// same pid; 0 when /proc does not say.
unsigned long long startTimeOf(long pid) {
  const std::string stat = readSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The start time is the 20th field after the command name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

bool ownerGone(const Record& record) {
  if (record.boot != bootId()) return true;
  if (record.start != 0) return startTimeOf(record.pid) != record.start;
  return kill(static_cast<pid_t>(record.pid), 0) != 0 && errno == ESRCH;
}

std::string recordPathOf(const std::string& path) { return path + std::string(kOwnerSuffix); }

std::string textOf(const Record& r) {
  std::string text(kRecordMagic);
  text += r.kind == Kind::setAside ? "kind set-aside\n" : "kind temporary\n";
  text += "pid " + std::to_string(r.pid) + "\nstart " + std::to_string(r.start) + "\nboot " +
          r.boot + "\ndevice " + std::to_string(r.device) + "\ninode " + std::to_string(r.inode) +
          "\n";
  if (r.datasetInode != 0) text += "dataset " + std::to_string(r.datasetInode) + "\n";
  // Last, since a name may hold any byte but / and NUL.
  if (r.kind == Kind::setAside) text += "original " + r.original + "\n";
  return text;
}

// Makes the record file at recordPath, never over an existing file; its
// descriptor, or -1 with errno set (EEXIST when the name is taken).
int makeRecord(const std::string& recordPath) {
  return open(recordPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes into the record open as fd what it says of this process and of the
// file described by status (inode 0: a temporary about to be made); false
// with errno set.
bool fillRecord(int fd, Kind kind, const struct stat& status, const std::string& original,
                unsigned long long datasetInode = 0) {
  const long pid = getpid();
  const Record record{kind,          pid,           startTimeOf(pid), bootId(),
                      status.st_dev, status.st_ino, original,         datasetInode};
  const std::string text = textOf(record);
  const int error =
      writeAllAt(fd, 0, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (error == 0 && ftruncate(fd, static_cast<off_t>(text.size())) == 0) return true;
  errno = error != 0 ? error : errno;
  return false;
}

// The record at path when it is one of this user's; nullopt for anything else.
std::optional<Record> readRecord(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::string text;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
      status.st_size <= kLargestRecord) {
    text.resize(static_cast<size_t>(status.st_size));
    const ssize_t got = pread(fd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  if (text.rfind(kRecordMagic, 0) != 0 || text.back() != '\n') return std::nullopt;
  Record record;
  std::istringstream lines(text.substr(kRecordMagic.size(), text.size() - kRecordMagic.size()));
  std::string key;
  bool kindSeen = false;
  while (lines >> key) {
    if (key == "original") {
      lines.get();  // the space
      std::getline(lines, record.original, '\0');
      if (!record.original.empty()) record.original.pop_back();  // the final newline
      break;
    }
    std::string value;
    lines >> value;
    if (key == "kind") {
      kindSeen = value == "temporary" || value == "set-aside";
      record.kind = value == "set-aside" ? Kind::setAside : Kind::temporary;
    } else if (key == "pid") {
      record.pid = std::strtol(value.c_str(), nullptr, 10);
    } else if (key == "start") {
      record.start = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "boot") {
      record.boot = value;
    } else if (key == "device") {
      record.device = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "inode") {
      record.inode = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "dataset") {
      record.datasetInode = std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  const bool plainName = record.original.find('/') == std::string::npos && record.original != "." &&
                         record.original != "..";
  if (!kindSeen || record.pid <= 0 || (record.inode == 0 && record.kind != Kind::temporary) ||
      (record.kind == Kind::setAside && (record.original.empty() || !plainName)))
    return std::nullopt;
  return record;
}

// True when the record names the file described by status. A record without
// an inode was made just before its temporary, which the same process then
// made with O_EXCL: the empty file under that name is that temporary.
bool marks(const Record& record, const struct stat& status) {
  if (record.inode == 0) return S_ISREG(status.st_mode) && status.st_size == 0;
  return status.st_dev == record.device && status.st_ino == record.inode;
}

// True when name is "." + a name + mark + six letters or digits.
bool isOurName(std::string_view name, std::string_view mark) {
  if (name.size() < 2 + mark.size() + kRandomLength || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kRandomLength);
  const std::string_view named =
      name.substr(name.size() - kRandomLength - mark.size(), mark.size());
  for (char ch : random)
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  return named == mark;
}

// A fresh name beside target: folder/.NAME<mark>XXXXXX.
std::string freshNameFor(const std::string& target, std::string_view mark) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::filesystem::path named(target);
  const std::filesystem::path folder = named.parent_path().empty() ? "." : named.parent_path();
  // A long name is cut so that the record's name stays within a folder
  // entry's 255 bytes.
  const std::string name = named.filename().string().substr(0, 200);
  unsigned char bytes[kRandomLength] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
  std::string random;
  for (unsigned char b : bytes) random += kLetters[b % (sizeof kLetters - 1)];
  return (folder / ("." + name + std::string(mark) + random)).string();
}

// Renames from to to, never over a file at to (EEXIST). A file system
// without RENAME_NOREPLACE takes a hard link and an unlink, and one
// without hard links a rename once to is seen free.
bool moveNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  struct stat status {};
  if (lstat(to.c_str(), &status) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

std::string recordedPathOf(const std::string& recordPath) {
  return recordPath.substr(0, recordPath.size() - kOwnerSuffix.size());
}

// True when one of the records names a set-aside file of inode that is still aside.
bool stillAside(const std::vector<std::string>& records, unsigned long long inode) {
  for (const std::string& recordPath : records) {
    const std::optional<Record> record = readRecord(recordPath);
    struct stat status {};
    if (record && record->kind == Kind::setAside && record->inode == inode &&
        lstat(recordedPathOf(recordPath).c_str(), &status) == 0 && marks(*record, status))
      return true;
  }
  return false;
}

// Tidies the file that the record at recordPath marks, into done; records are
// all the folder's.
void tidyOne(const std::string& folder, const std::string& recordPath,
             const std::vector<std::string>& records, Tidied* done) {
  const std::string path = recordedPathOf(recordPath);
  const std::optional<Record> record = readRecord(recordPath);
  if (!record || !ownerGone(*record)) return;
  struct stat status {};
  const bool there = lstat(path.c_str(), &status) == 0;
  if (!there || !marks(*record, status)) {
    // The file it marked is gone (its owner died between the two unlinks or
    // the rename and the unlink): the record alone is left, and goes.
    if (there || errno == ENOENT) unlink(recordPath.c_str());
    return;
  }
  const int lock = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (lock < 0) return;
  // The lock keeps another clean-up off the file; the name is checked again
  // under it, since one may have finished with it meanwhile.
  if (flock(lock, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &status) == 0 &&
      marks(*record, status)) {
    if (record->kind == Kind::temporary) {
      if (unlink(path.c_str()) == 0) {
        unlink(recordPath.c_str());
        done->removed.push_back(path);
      }
    } else {
      const std::string original = (std::filesystem::path(folder) / record->original).string();
      if (record->datasetInode != 0 && stillAside(records, record->datasetInode)) {
        done->keptWith.emplace_back(path, original);
      } else if (moveNoReplace(path, original)) {
        unlink(recordPath.c_str());
        done->putBack.emplace_back(path, original);
      } else if (errno == EEXIST) {
        done->blocked.emplace_back(path, original);
      }
    }
  }
  close(lock);
}

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

int lockedTemporaryFor(const std::string& target, std::string_view mark, std::string* path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = freshNameFor(target, mark);
    // Recorded before it is made, and its inode written in once it is: no
    // moment leaves the temporary without a record.
    const int record = makeRecord(recordPathOf(name));
    if (record < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    const struct stat unknown {};
    const int fd =
        fillRecord(record, Kind::temporary, unknown, "")
            ? open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
            : -1;
    struct stat status {};
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &status) == 0 &&
        fillRecord(record, Kind::temporary, status, "")) {
      close(record);
      *path = name;
      return fd;
    }
    const int error = errno;
    if (fd >= 0) {
      unlink(name.c_str());
      close(fd);
    }
    unlink(recordPathOf(name).c_str());
    close(record);
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

bool setAside(const std::string& path, std::string_view mark, SetAsideFile* moved,
              const SetAsideFile* dataset) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return false;
  // Only a file (or a link) is set aside: a folder's contents would go with
  // it, and a removal of it could never take it.
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
    errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const int lock = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (lock < 0) return false;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    return false;
  }
  const std::string original = std::filesystem::path(path).filename().string();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string aside = freshNameFor(path, mark);
    const std::string record = recordPathOf(aside);
    // Recorded before it moves, so that the file is never aside unmarked.
    const int fd = makeRecord(record);
    if (fd < 0 && errno == EEXIST) continue;
    const unsigned long long datasetInode = dataset ? dataset->inode : 0;
    const bool filled = fd >= 0 && fillRecord(fd, Kind::setAside, status, original, datasetInode);
    if (fd >= 0) close(fd);
    if (!filled) {
      if (fd >= 0) unlink(record.c_str());
      break;
    }
    if (moveNoReplace(path, aside)) {
      *moved = {path, aside, lock, status.st_ino, datasetInode};
      return true;
    }
    const int error = errno;
    unlink(record.c_str());
    errno = error;
    if (error != EEXIST) break;
  }
  const int error = errno;
  close(lock);
  errno = error;
  return false;
}

bool putBack(const SetAsideFile& file) {
  const bool back = moveNoReplace(file.aside, file.original);
  const int error = errno;
  if (back) unlink(recordPathOf(file.aside).c_str());
  close(file.lock);
  errno = error;
  return back;
}

void removeOwned(const std::string& path, int descriptor) {
  unlink(path.c_str());
  unlink(recordPathOf(path).c_str());
  if (descriptor >= 0) close(descriptor);
}

bool renameIntoPlace(int descriptor, const std::string& temporary, const std::string& target,
                     unsigned mode, bool replacesSetAside) {
  struct stat existing {};
  const bool replaces = replacesSetAside || lstat(target.c_str(), &existing) == 0;
  if (replaces && fsync(descriptor) != 0) return false;
  if (fchmod(descriptor, static_cast<mode_t>(mode)) != 0) return false;
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return false;
  unlink(recordPathOf(temporary).c_str());
  return true;
}

Tidied tidyFolder(const std::string& folder, std::string_view mark) {
  Tidied done;
  std::unique_ptr<DIR, DirClose> dir(opendir(folder.c_str()));
  if (!dir) return done;
  std::vector<std::string> records;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() <= kOwnerSuffix.size() || !name.ends_with(kOwnerSuffix)) continue;
    if (isOurName(name.substr(0, name.size() - kOwnerSuffix.size()), mark))
      records.push_back((std::filesystem::path(folder) / name).string());
  }
  dir.reset();
  // The files of datasets first, so that a sidecar finds its file back when it is.
  std::vector<std::string> sidecars;
  for (const std::string& recordPath : records) {
    const std::optional<Record> record = readRecord(recordPath);
    if (record && record->datasetInode != 0) {
      sidecars.push_back(recordPath);
    } else {
      tidyOne(folder, recordPath, records, &done);
    }
  }
  for (const std::string& recordPath : sidecars) tidyOne(folder, recordPath, records, &done);
  return done;
}

}  // namespace fit::host
