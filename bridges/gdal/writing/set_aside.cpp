#include "writing/set_aside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/vsi_files.h"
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

void putBackOrWarn(const SetAsideFile& file) {
  if (!fit::host::putBack(file))
    CPLError(CE_Warning, CPLE_FileIO, "LIBFIT: %s could not be put back and is kept as %s: %s",
             file.original.c_str(), file.aside.c_str(), strerror(errno));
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
      if (h.owner == getpid()) fit::host::removeOwned(h.file.aside, h.file.lock);
}

// The files GDAL counts as the dataset at path: the FIT file with its .aux.xml
// and world file as the driver lists them, or the file and an .aux.xml beside
// it when the driver cannot read it.
std::vector<std::string> datasetFiles(const char* path) {
  GDALOpenInfo info(path, GA_ReadOnly);
  std::unique_ptr<GDALDataset> dataset(FitDataset::Open(&info));
  if (!dataset) {
    std::vector<std::string> files{path};
    VSIStatBufL status;
    if (const std::string aux = std::string(path) + ".aux.xml"; VSIStatL(aux.c_str(), &status) == 0)
      files.push_back(aux);
    return files;
  }
  const CPLStringList listed(dataset->GetFileList());
  return std::vector<std::string>(listed.List(), listed.List() + listed.size());
}

std::string folderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, slash);
}

}  // namespace

CPLErr DeleteSettingAside(const char* path) {
  // Off the local disk there are no locks to keep files aside with: the
  // files go, and a copy over them writes its file whole before it replaces.
  if (!isNativePath(path)) {
    for (const std::string& file : datasetFiles(path))
      if (VSIUnlink(file.c_str()) != 0 && file == path) {
        CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: cannot delete %s", path);
        return CE_Failure;
      }
    return CE_None;
  }
  TidyFolderOf(path, true);
  std::vector<Held> moved;
  for (const std::string& file : datasetFiles(path)) {
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0) continue;
    SetAsideFile aside;
    if (!fit::host::setAside(file, kTemporaryMark, &aside)) {
      CPLError(CE_Failure, CPLE_FileIO, "LIBFIT: cannot delete %s: %s", file.c_str(),
               strerror(errno));
      for (const Held& h : moved) putBackOrWarn(h.file);
      return CE_Failure;
    }
    moved.push_back({aside, getpid()});
  }
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(removeAll); });
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  std::vector<Held>& held = r.held[path];
  held.insert(held.end(), moved.begin(), moved.end());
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

SetAsideClaim::SetAsideClaim(const std::string& path) : path_(path) {
  Registry& r = registry();
  const std::lock_guard guard(r.mutex);
  auto it = r.held.find(path);
  if (it == r.held.end()) return;
  for (const Held& h : it->second) files_.push_back(h.file);
  r.held.erase(it);
}

SetAsideClaim::~SetAsideClaim() {
  // The latest delete's files first: they are what was at the names last.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) putBackOrWarn(*it);
}

int SetAsideClaim::setAsideMode() const {
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    struct stat status {};
    if (it->original == path_ && fstat(it->lock, &status) == 0)
      return static_cast<int>(status.st_mode & 07777);
  }
  return -1;
}

void SetAsideClaim::drop() {
  for (const SetAsideFile& file : files_) fit::host::removeOwned(file.aside, file.lock);
  files_.clear();
}

}  // namespace fitgdal
