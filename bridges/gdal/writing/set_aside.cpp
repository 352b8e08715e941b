#include "writing/set_aside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/vsi_files.h"
#include "cpl_conv.h"
#include "cpl_string.h"
#include "reading/dataset.h"

namespace fitgdal {
namespace {

using fit::host::SetAsideFile;

// A file set aside, and the process that did it: a child made by fork
// inherits the registry but must leave its parent's files alone.
struct Held {
  SetAsideFile file;
  pid_t owner;
};

// Every delete's files not yet claimed or removed, by the path deleted, and
// the folders this process has cleaned. Made once and never destroyed, so
// that the exit handler can still use it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::vector<Held>> held;
  std::set<std::string> tidied;
};
Registry& registry() {
  static Registry* const made = new Registry;
  return *made;
}

// True for a file set aside in /vsimem/: renamed there, with no lock or
// record, since no other process sees that file system.
bool inMemory(const SetAsideFile& file) { return file.lock < 0; }

// Puts a file set aside in /vsimem/ back under its name, unless another
// file took the name meanwhile.
bool putBackInMemory(const SetAsideFile& file) {
  VSIStatBufL status;
  if (VSIStatL(file.original.c_str(), &status) == 0) {
    errno = EEXIST;
    return false;
  }
  return VSIRename(file.aside.c_str(), file.original.c_str()) == 0;
}

// Removes a file set aside: from /vsimem/, or as its owner on disk.
void removeSetAside(const SetAsideFile& file) {
  if (inMemory(file))
    VSIUnlink(file.aside.c_str());
  else
    fit::host::removeOwned(file.aside, file.lock);
}

// Puts file back, or says where it is kept; true when it is back.
bool putBackOrWarn(const SetAsideFile& file) {
  if (inMemory(file) ? putBackInMemory(file) : fit::host::putBack(file)) return true;
  CPLError(CE_Warning, CPLE_FileIO, "LIBFIT: %s could not be put back and is kept as %s: %s",
           file.original.c_str(), file.aside.c_str(), strerror(errno));
  return false;
}

void removeAll() {
  std::map<std::string, std::vector<Held>> held;
  {
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    held.swap(r.held);
  }
  for (const auto& [path, files] : held)
    for (const Held& h : files)
      if (h.owner == getpid()) removeSetAside(h.file);
}

// The files GDAL counts as the dataset at path: the FIT file with its .aux.xml
// and world file as the driver lists them, or, for a file with a FIT header
// the driver cannot read, the file and an .aux.xml beside it. Nothing for
// what is no FIT file (a folder, a FIFO, another format, a missing name),
// with the reason in *why: GDAL's drivers delete only their own datasets.
std::vector<std::string> datasetFiles(const char* path, std::string* why) {
  // Looked at before anything opens it: opening a FIFO would wait for a writer.
  VSIStatBufL status;
  if (VSIStatL(path, &status) != 0) {
    *why = "no such file";
    return {};
  }
  if (!VSI_ISREG(status.st_mode)) {
    *why = VSI_ISDIR(status.st_mode) ? "it is a folder" : "it is not a regular file";
    return {};
  }
  GDALOpenInfo info(path, GA_ReadOnly);
  std::unique_ptr<GDALDataset> dataset(FitDataset::Open(&info));
  if (dataset) {
    const CPLStringList listed(dataset->GetFileList());
    return std::vector<std::string>(listed.List(), listed.List() + listed.size());
  }
  if (!FitDataset::Identify(&info)) {
    *why = "it is not a FIT file";
    return {};
  }
  std::vector<std::string> files{path};
  VSIStatBufL aux;
  if (const std::string name = std::string(path) + ".aux.xml"; VSIStatL(name.c_str(), &aux) == 0)
    files.push_back(name);
  return files;
}

// What the registry knows a path by: its folder's own path and its name, so
// that a copy finds what a delete set aside however either spelled the path
// ("d/a.fit", "./d/a.fit", "d//a.fit", through a link to the folder).
std::string registryKeyOf(const std::string& path) {
  const std::filesystem::path named(path);
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::canonical(
      named.parent_path().empty() ? std::filesystem::path(".") : named.parent_path(), error);
  return error ? path : (folder / named.filename()).string();
}

std::string folderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, slash);
}

// Keeps what the driver deleted in /vsimem/ for a copy that may follow.
void hold(const char* path, const std::vector<Held>& moved) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(removeAll); });
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  std::vector<Held>& held = r.held[registryKeyOf(path)];
  held.insert(held.end(), moved.begin(), moved.end());
}

// Renames the dataset's files in /vsimem/ to hidden names beside them
// (.NAME.libfit-N), held for the copy that may follow, as a delete on disk does.
CPLErr setAsideInMemory(const char* path, const std::vector<std::string>& files) {
  static std::atomic<unsigned> serial{0};
  std::vector<Held> moved;
  for (const std::string& file : files) {
    VSIStatBufL status;
    if (VSIStatL(file.c_str(), &status) != 0 || !VSI_ISREG(status.st_mode)) continue;
    const std::string name = CPLGetFilename(file.c_str());
    const std::string aside = CPLFormFilename(
        CPLGetPath(file.c_str()),
        CPLSPrintf(".%s%.*s%u", name.c_str(), static_cast<int>(kTemporaryMark.size()),
                   kTemporaryMark.data(), ++serial),
        nullptr);
    if (VSIRename(file.c_str(), aside.c_str()) != 0) {
      CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: cannot delete %s", file.c_str());
      for (const Held& h : moved) putBackOrWarn(h.file);
      return CE_Failure;
    }
    // The first file is the dataset's own; its sidecars are marked as theirs.
    moved.push_back({SetAsideFile{file, aside, -1, 0, moved.empty() ? 0ULL : 1ULL}, getpid()});
  }
  hold(path, moved);
  return CE_None;
}

}  // namespace

CPLErr DeleteSettingAside(const char* path) {
  const bool native = isNativePath(path);
  if (native) TidyFolderOf(path, true);
  std::string why;
  const std::vector<std::string> files = datasetFiles(path, &why);
  if (files.empty()) {
    CPLError(CE_Failure, CPLE_OpenFailed, "LIBFIT: cannot delete %s: %s", path, why.c_str());
    return CE_Failure;
  }
  // In /vsimem/ the files are renamed aside, as on disk but without locks,
  // which no other process needs there.
  if (STARTS_WITH(path, "/vsimem/")) return setAsideInMemory(path, files);
  // Elsewhere off the local disk (archives, object stores) there is no cheap
  // rename: the files go, and a copy over them writes its file whole before
  // it replaces.
  if (!native) {
    for (const std::string& file : files)
      if (VSIUnlink(file.c_str()) != 0 && file == path) {
        CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: cannot delete %s", path);
        return CE_Failure;
      }
    return CE_None;
  }
  std::vector<Held> moved;
  for (const std::string& file : files) {
    // A sidecar's name held by a folder or a FIFO is not the dataset's file.
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
      continue;
    // The first file listed is the dataset's own; its sidecars name it.
    SetAsideFile aside;
    if (!fit::host::setAside(file, kTemporaryMark, &aside,
                             moved.empty() ? nullptr : &moved.front().file)) {
      CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: cannot delete %s: %s", file.c_str(),
               strerror(errno));
      for (const Held& h : moved) putBackOrWarn(h.file);
      return CE_Failure;
    }
    moved.push_back({aside, getpid()});
  }
  hold(path, moved);
  return CE_None;
}

bool TidyFolderOf(const char* path, bool always) {
  if (!path || STARTS_WITH(path, "/vsi")) return false;
  // GDAL looks at a copy's target, through Identify and under a quiet error
  // handler, just before it deletes it or copies to it: what the first look
  // reported is said again then, or no one would see it.
  thread_local std::string lookedAt;
  thread_local std::vector<std::string> said;
  if (lookedAt != path || always) {
    if (always && lookedAt == path)
      for (const std::string& message : said)
        CPLError(CE_Warning, CPLE_AppDefined, "%s", message.c_str());
    lookedAt.clear();
    said.clear();
  }
  const std::string folder = folderOf(path);
  {
    Registry& r = registry();
    const std::lock_guard guard(r.mutex);
    if (!r.tidied.insert(folder).second && !always) return false;
  }
  const fit::host::Tidied tidied = fit::host::tidyFolder(folder, kTemporaryMark);
  std::vector<std::string> messages;
  for (const std::string& removed : tidied.removed)
    messages.push_back(
        CPLSPrintf("LIBFIT: removed %s, left by a copy that did not finish", removed.c_str()));
  for (const auto& [aside, original] : tidied.putBack)
    messages.push_back(
        CPLSPrintf("LIBFIT: put %s back under its name %s: the process that set it aside is gone",
                   aside.c_str(), original.c_str()));
  for (const auto& [aside, original] : tidied.keptWith)
    messages.push_back(CPLSPrintf(
        "LIBFIT: %s, set aside from %s by a process that is gone, is kept as it is, with the "
        "file of its dataset",
        aside.c_str(), original.c_str()));
  for (const auto& [aside, original] : tidied.blocked)
    messages.push_back(CPLSPrintf(
        "LIBFIT: %s, set aside from %s by a process that is gone, is kept as it is: %s is taken "
        "by another file",
        aside.c_str(), original.c_str(), original.c_str()));
  for (const std::string& message : messages)
    CPLError(CE_Warning, CPLE_AppDefined, "%s", message.c_str());
  if (!always && !messages.empty()) {
    lookedAt = path;
    said = std::move(messages);
  }
  return !tidied.putBack.empty();
}

void RemoveAllSetAside(GDALDriver*) { removeAll(); }

SetAsideClaim::SetAsideClaim(const std::string& path) {
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  auto it = r.held.find(registryKeyOf(path));
  if (it == r.held.end()) return;
  for (const Held& h : it->second) files_.push_back(h.file);
  r.held.erase(it);
}

SetAsideClaim::~SetAsideClaim() {
  // The latest delete's files first: they are what was at the names last.
  // Each dataset's file goes back before its sidecars, which stay aside with
  // it when it cannot, so that they never join a file that came meanwhile.
  size_t end = files_.size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && files_[begin].datasetInode != 0) --begin;
    bool datasetBack = true;
    for (size_t i = begin; i < end; ++i) {
      const SetAsideFile& file = files_[i];
      if (!datasetBack) {
        CPLError(CE_Warning, CPLE_FileIO, "LIBFIT: %s is kept as %s, with the file of its dataset",
                 file.original.c_str(), file.aside.c_str());
        if (!inMemory(file)) close(file.lock);
      } else if (const bool back = putBackOrWarn(file); i == begin) {
        datasetBack = back;
      }
    }
    end = begin;
  }
}

int SetAsideClaim::setAsideMode() const {
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    struct stat status {};
    if (it->datasetInode == 0 && fstat(it->lock, &status) == 0)
      return static_cast<int>(status.st_mode & 07777);
  }
  return -1;
}

void SetAsideClaim::drop() {
  // Sidecars before the file of their dataset: a process killed meanwhile
  // leaves that file aside, which keeps the rest aside with it.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) removeSetAside(*it);
  files_.clear();
}

}  // namespace fitgdal
