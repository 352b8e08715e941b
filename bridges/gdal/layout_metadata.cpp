#include "layout_metadata.h"

namespace fitgdal {

// Not yet wired: the items will come from the fit_format library's header
// reader, which the driver will link. Until then the dataset has none.
std::vector<MetadataItem> layoutMetadata(const std::string&) { return {}; }

}  // namespace fitgdal
