#include "writing/update.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/file_layout.h"
#include "format/colour_models.h"
#include "writing/tile_store.h"

namespace fitgdal {

void attachUpdateWriter(FitDataset& dataset) {
  if (dataset.turn()) {
    dataset.setWriteRefusal(
        "the upright view's pixels cannot be written; open the file without UPRIGHT=YES to write "
        "them");
    return;
  }
  const fit::FitLayout& layout = dataset.fileLayout().layout;
  const fit::ColourModel* model = fit::colourModelOf(layout.colourModel);
  if (!model || !fit::layersAreStored(*model)) {
    const char* title = fit::host::colourModelTitle(layout.colourModel);
    dataset.setWriteRefusal("colour model " + std::to_string(layout.colourModel) + " (" +
                            (title ? title : "unknown") +
                            ") computes its pixels from the stored channels, so they cannot be "
                            "written in place; write a new file with gdal_translate");
    return;
  }
  if (STARTS_WITH(dataset.GetDescription(), "/vsi")) {
    dataset.setWriteRefusal(
        "pixels are written in place only into files of the local disk; write a new file with "
        "gdal_translate");
    return;
  }
  const int fd = open(dataset.GetDescription(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    dataset.setWriteRefusal(std::string("the file cannot be opened for writing: ") +
                            strerror(errno));
    return;
  }
  dataset.setPixelWriter(std::make_unique<TileStore>(
      dataset, fd, fit::SampleRange{layout.minimum, layout.maximum, true}, nullptr));
}

}  // namespace fitgdal
