#include "writing/vsi_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "base/vsi_files.h"
#include "common/descriptor.h"
#include "cpl_port.h"
#include "cpl_vsi.h"
#include "writing/beside_file.h"
#include "writing/set_aside.h"

namespace fitgdal {
namespace {

bool exists(const std::string& path) {
  VSIStatBufL status{};
  return VSIStatExL(path.c_str(), &status, VSI_STAT_EXISTS_FLAG) == 0;
}

// Six letters and digits, as a temporary's name ends.
std::string randomSuffix() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
  std::string out(6, 'a');
  for (char& ch : out) ch = kLetters[pick(random)];
  return out;
}

// A file of the local disk: the host's locked temporary beside it.
class OnDisk final : public CopyOutput {
 public:
  explicit OnDisk(const std::string& target) : file_(target) {}
  bool opened() const override { return file_.opened(); }
  bool write(int64_t offset, std::span<const uint8_t> bytes) override {
    return file_.write(offset, bytes);
  }
  bool commit(int setAsideMode) override { return file_.commit(setAsideMode); }
  bool replaced() const override { return file_.replaced(); }

 private:
  BesideFile file_;
};

// Beside the target in its own file system, renamed over it once complete.
class RenamedOutput final : public CopyOutput {
 public:
  explicit RenamedOutput(const std::string& target) : target_(target) {
    const size_t slash = target.find_last_of('/');
    const std::string folder = target.substr(0, slash + 1);
    const std::string name = target.substr(slash + 1).substr(0, 200);
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
      temporary_ = folder;
      temporary_ += ".";
      temporary_ += name;
      temporary_ += kTemporaryMark;
      temporary_ += randomSuffix();
      if (!exists(temporary_)) file_ = VSIFOpenL(temporary_.c_str(), "w+b");
    }
    if (!file_) temporary_.clear();
  }
  ~RenamedOutput() override {
    if (file_) VSIFCloseL(file_);
    if (!temporary_.empty()) VSIUnlink(temporary_.c_str());
  }
  RenamedOutput(const RenamedOutput&) = delete;
  RenamedOutput& operator=(const RenamedOutput&) = delete;

  bool opened() const override { return file_ != nullptr; }
  bool write(int64_t offset, std::span<const uint8_t> bytes) override {
    if (VSIFSeekL(file_, static_cast<vsi_l_offset>(offset), SEEK_SET) != 0 ||
        VSIFWriteL(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      errno = EIO;
      return false;
    }
    return true;
  }
  bool commit(int) override {
    replaced_ = exists(target_);
    const int closed = VSIFCloseL(file_);
    file_ = nullptr;
    if (closed != 0 || VSIRename(temporary_.c_str(), target_.c_str()) != 0) {
      errno = EIO;
      return false;
    }
    temporary_.clear();
    return true;
  }
  bool replaced() const override { return replaced_; }

 private:
  std::string target_;
  std::string temporary_;
  VSILFILE* file_ = nullptr;
  bool replaced_ = false;
};

// Written to an unnamed local temporary, then sent to the target as one stream.
class StreamedOutput final : public CopyOutput {
 public:
  explicit StreamedOutput(const std::string& target) : target_(target), staged_(std::tmpfile()) {}
  ~StreamedOutput() override {
    if (staged_) std::fclose(staged_);
  }
  StreamedOutput(const StreamedOutput&) = delete;
  StreamedOutput& operator=(const StreamedOutput&) = delete;

  bool opened() const override { return staged_ != nullptr; }
  bool write(int64_t offset, std::span<const uint8_t> bytes) override {
    const int error = fit::host::writeAllAt(fileno(staged_), offset, bytes);
    errno = error;
    return error == 0;
  }
  bool commit(int) override {
    replaced_ = exists(target_);
    VSILFILE* out = VSIFOpenL(target_.c_str(), "wb");
    if (!out) {
      if (errno == 0) errno = EIO;
      return false;
    }
    std::vector<uint8_t> chunk(size_t{4} << 20);
    bool sent = true;
    for (int64_t at = 0; sent;) {
      const ssize_t got = pread(fileno(staged_), chunk.data(), chunk.size(), at);
      if (got <= 0) {
        sent = got == 0;
        break;
      }
      sent = VSIFWriteL(chunk.data(), 1, static_cast<size_t>(got), out) == static_cast<size_t>(got);
      at += got;
    }
    // The close completes the upload; a store keeps its object when it fails.
    const bool closed = VSIFCloseL(out) == 0;
    if (!sent || !closed) {
      errno = EIO;
      return false;
    }
    return true;
  }
  bool replaced() const override { return replaced_; }

 private:
  std::string target_;
  std::FILE* staged_;
  bool replaced_ = false;
};

}  // namespace

std::unique_ptr<CopyOutput> copyOutputFor(const std::string& path) {
  if (isNativePath(path.c_str())) return std::make_unique<OnDisk>(path);
  if (STARTS_WITH(path.c_str(), "/vsimem/")) return std::make_unique<RenamedOutput>(path);
  return std::make_unique<StreamedOutput>(path);
}

}  // namespace fitgdal
