// GDALRegister_LIBFIT: the entry point GDAL calls when it loads gdal_LIBFIT.so
// from a folder on GDAL_DRIVER_PATH.
#include <signal.h>

#include "base/vsi_files.h"
#include "cpl_string.h"
#include "kCommon/kCommon_control.h"
#include "reading/dataset.h"
#include "writing/create.h"
#include "writing/create_copy.h"
#include "writing/creation_options.h"
#include "writing/set_aside.h"
#include "writing/update.h"

namespace fitgdal {
namespace {

constexpr const char* kOpenOptions =
    "<OpenOptionList>"
    "  <Option name='READ_AHEAD' type='boolean' default='NO' description='Decode the tiles that "
    "AdviseRead announces on a worker thread of the plug-in (turns the plug-in read-ahead on for "
    "the whole process); over a network file system, also fetch the tiles of the window below "
    "each read'/>"
    "  <Option name='USE_MEMMAP' type='boolean' default='NO' description='Read tiles through "
    "memory-mapped views of the file (a file of the local disk; others are read, with a "
    "warning)'/>"
    "  <Option name='ALLOW_MISSING' type='boolean' default='NO' description='Read tiles the "
    "file does not hold as zeros instead of failing (also the configuration option "
    "FIT_ALLOW_MISSING)'/>"
    "  <Option name='UPRIGHT' type='boolean' default='NO' description='Present the raster "
    "north-up: stored pixels turned and mirrored, each keeping its map position'/>"
    "</OpenOptionList>";

// GDAL has a driver of its own named FIT. It must never read a file in our
// place, whatever order GDALAllRegister loads plugins and built-in drivers
// in (drivers.ini reorders them). GDALAllRegister applies GDAL_SKIP after
// every driver has registered, so FIT is added there; a FIT driver that is
// already registered goes at once.
void skipBuiltInFit() {
  const char* current = CPLGetConfigOption("GDAL_SKIP", nullptr);
  std::string skip = current ? current : "";
  // GDAL splits the list at commas when it has one, else at spaces.
  const char* separator = skip.find(',') != std::string::npos ? "," : " ";
  const CPLStringList names(CSLTokenizeStringComplex(skip.c_str(), separator, FALSE, FALSE));
  if (names.FindString("FIT") < 0) {
    if (!skip.empty()) skip += separator;
    skip += "FIT";
    CPLSetConfigOption("GDAL_SKIP", skip.c_str());
  }
  CPLDebug("LIBFIT", "GDAL_SKIP=%s", skip.c_str());
  GDALDriverManager* manager = GetGDALDriverManager();
  if (GDALDriver* builtIn = manager->GetDriverByName("FIT")) {
    CPLDebug("LIBFIT", "deregistering GDAL's FIT driver");
    manager->DeregisterDriver(builtIn);
    delete builtIn;
  }
}

// Before the driver looks at a file, files that a killed copy set aside in
// its folder are put back, so that a file hidden by a copy that never ended
// is found again. One put back at the very name asked about was not there
// when GDAL looked, and is read now.
void tidyBeforeLooking(GDALOpenInfo* info) {
  if (!TidyFolderOf(info->pszFilename, false) || info->fpL != nullptr) return;
  VSIStatBufL status;
  if (VSIStatL(info->pszFilename, &status) != 0 || !VSI_ISREG(status.st_mode)) return;
  info->fpL = VSIFOpenL(info->pszFilename, "rb");
  if (!info->fpL) return;
  info->bStatOK = TRUE;
  info->TryToIngest(1024);
}

int identify(GDALOpenInfo* info) {
  tidyBeforeLooking(info);
  return FitDataset::Identify(info);
}

// A dataset opened for update also gets the writer of its pixels.
GDALDataset* open(GDALOpenInfo* info) {
  tidyBeforeLooking(info);
  GDALDataset* dataset = FitDataset::Open(info);
  if (dataset && info->eAccess == GA_Update) attachUpdateWriter(*static_cast<FitDataset*>(dataset));
  return dataset;
}

// A write past the file-size limit (ulimit -f) then fails with EFBIG, and
// the copy puts back what it replaced, where SIGXFSZ would end the process
// with the old file set aside. A handler the host installed is kept.
void ignoreFileSizeSignal() {
  struct sigaction current {};
  if (sigaction(SIGXFSZ, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace
}  // namespace fitgdal

extern "C" __attribute__((visibility("default"))) void GDALRegister_LIBFIT() {
  if (!GDAL_CHECK_VERSION("LIBFIT")) return;
  fitgdal::skipBuiltInFit();
  if (GDALGetDriverByName("LIBFIT") != nullptr) return;
  // A file that shrinks under USE_MEMMAP=YES then fails the read of the
  // tile, where SIGBUS would end the whole process.
  kfio_MmapGuardInstall();
  // The plug-in opens every path through GDAL's virtual file systems.
  fitgdal::installVsiFiles();
  fitgdal::ignoreFileSizeSignal();
  auto* driver = new GDALDriver();
  driver->SetDescription("LIBFIT");
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "SGI FIT image, read through the fit plug-in");
  driver->SetMetadataItem(GDAL_DMD_EXTENSION, "fit");
  driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "YES");
  driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST, fitgdal::kOpenOptions);
  driver->pfnIdentify = fitgdal::identify;
  driver->pfnOpen = fitgdal::open;
  driver->SetMetadataItem(GDAL_DCAP_CREATE, "YES");
  driver->SetMetadataItem(GDAL_DCAP_CREATECOPY, "YES");
  driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, fitgdal::kCreationOptions);
  driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, fitgdal::kCreationDataTypes);
  driver->pfnCreate = fitgdal::Create;
  driver->pfnCreateCopy = fitgdal::CreateCopy;
  // A delete sets the files aside, so that a copy that fails after GDAL's
  // delete of its target puts them back; the unload removes what no copy
  // claimed.
  driver->pfnDelete = fitgdal::DeleteSettingAside;
  driver->pfnUnloadDriver = fitgdal::RemoveAllSetAside;
  GetGDALDriverManager()->RegisterDriver(driver);
}
