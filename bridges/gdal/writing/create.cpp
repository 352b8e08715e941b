#include "writing/create.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/vsi_files.h"
#include "cpl_string.h"
#include "format/header.h"
#include "format/writer.h"
#include "reading/dataset.h"
#include "writing/beside_file.h"
#include "writing/creation_options.h"
#include "writing/set_aside.h"
#include "writing/tile_store.h"
#include "writing/vsi_output.h"

namespace fitgdal {
namespace {

// The sidecars of the FIT dataset at path (its .aux.xml, world file,
// overviews), which describe its pixels and go when a new file replaces it.
std::vector<std::string> sidecarsOf(const char* path) {
  VSIStatBufL status;
  if (VSIStatL(path, &status) != 0) return {};
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALOpenInfo info(path, GA_ReadOnly);
  std::unique_ptr<GDALDataset> dataset(FitDataset::Identify(&info) ? FitDataset::Open(&info)
                                                                   : nullptr);
  CPLPopErrorHandler();
  std::vector<std::string> sidecars;
  if (!dataset) return sidecars;
  const CPLStringList listed(dataset->GetFileList());
  for (int i = 0; i < listed.size(); ++i)
    if (std::string(listed[i]) != path) sidecars.emplace_back(listed[i]);
  return sidecars;
}

std::nullptr_t refuse(const char* format, const char* path, const char* why) {
  CPLError(CE_Failure, CPLE_AppDefined, format, path, why);
  return nullptr;
}

}  // namespace

GDALDataset* Create(const char* path, int width, int height, int bands, GDALDataType type,
                    char** options) {
  {
    // GDAL deleted the dataset at path before this call; the driver's delete
    // set its files aside. They go back at once: the new file replaces them
    // only when it is complete, so a process killed meanwhile leaves them.
    const SetAsideClaim deleted(path);
  }
  if (bands < 1) return refuse("LIBFIT: %s: %s", path, "a FIT file holds at least one band");
  NewRaster raster;
  raster.width = width;
  raster.height = height;
  raster.bands = bands;
  raster.type = type;
  // GDAL gives the bands their colours after the Create: the model follows the count.
  raster.colours.assign(static_cast<size_t>(bands), GCI_Undefined);
  const std::optional<fit::WriteRequest> request = creationRequest(raster, options);
  if (!request) return nullptr;
  fit::FitLayout layout{};
  if (const std::string why = fit::writeLayoutOf(*request, &layout); !why.empty())
    return refuse("LIBFIT: cannot write %s as FIT: %s", path, why.c_str());

  // A file for another file system is written on the local disk, in the
  // temporary folder, and sent to its path at the close.
  const bool native = isNativePath(path);
  const std::string local = native ? std::string(path)
                                   : (std::filesystem::temp_directory_path() /
                                      ("libfit-" + std::string(CPLGetFilename(path))))
                                         .string();
  auto file = std::make_unique<BesideFile>(local);
  if (!file->opened())
    return refuse("LIBFIT: cannot create a file beside %s: %s", path, strerror(errno));
  // The header first and every tile there as zeros, without a byte written
  // for them: the plug-in reads the file as it grows, and blocks never
  // written read as zeros.
  if (!file->write(0, fit::headerEncode(layout)) ||
      ftruncate(file->descriptor(), static_cast<off_t>(fit::writtenSizeOf(layout))) != 0)
    return refuse("LIBFIT: cannot write beside %s: %s", path, strerror(errno));
  std::unique_ptr<FitDataset> dataset = FitDataset::OpenNew(file->path(), path);
  if (!dataset) return nullptr;
  const int descriptor = file->descriptor();
  auto writer = std::make_unique<TileStore>(*dataset, descriptor, fit::SampleRange{0, 0, true},
                                            std::move(file));
  writer->replacesSidecars(sidecarsOf(path));
  if (!native) writer->sendsTo(copyOutputFor(path));
  dataset->setPixelWriter(std::move(writer));
  return dataset.release();
}

}  // namespace fitgdal
