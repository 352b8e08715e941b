#include "output/geotiff.h"

#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>

#include <memory>
#include <mutex>

#include "base/failure.h"

namespace fithost {
namespace {

struct GtifFree {
  void operator()(GTIF* g) const { GTIFFree(g); }
};
using GtifHandle = std::unique_ptr<GTIF, GtifFree>;

TIFFExtendProc previousExtender = nullptr;

// libtiff 4 knows tag 42112 only by number; the field info lets it be set.
void addGdalMetadataTag(TIFF* tif) {
  static const TIFFFieldInfo info[] = {{TIFFTAG_GDAL_METADATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1,
                                        0, const_cast<char*>("GDALMetadata")}};
  TIFFMergeFieldInfo(tif, info, 1);
  if (previousExtender) previousExtender(tif);
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

bool writeTiepointAndScale(TIFF* tif, const PixelToMap& a) {
  double tiepoint[6] = {0, 0, 0, a[2], a[5], 0};
  // GeoTIFF's ScaleY counts map y downwards, so it is the negated j factor.
  double scale[3] = {a[0], -a[4], 0};
  return TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tiepoint) &&
         TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
}

bool writeTransformation(TIFF* tif, const PixelToMap& a) {
  double matrix[16] = {a[0], a[1], 0, a[2], a[3], a[4], 0, a[5], 0, 0, 0, 0, 0, 0, 0, 1};
  return TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, matrix);
}

}  // namespace

PixelToMap pixelToMapOf(const fit::host::MapToPixel& mapToPixel) {
  const std::optional<PixelToMap> inverse = fit::host::invertMapToPixel(mapToPixel);
  if (!inverse) throw Failure("the map-to-pixel transform cannot be inverted");
  return *inverse;
}

GeoForm geoFormOf(const PixelToMap& pixelToMap) {
  const PixelToMap& a = pixelToMap;
  return a[1] == 0 && a[3] == 0 && a[4] < 0 ? GeoForm::kTiepointAndScale : GeoForm::kTransformation;
}

void registerTiffTags() {
  static std::once_flag once;
  std::call_once(once, [] {
    XTIFFInitialize();
    previousExtender = TIFFSetTagExtender(addGdalMetadataTag);
  });
}

bool writeGeoreference(TIFF* tif, const PixelToMap& pixelToMap) {
  const bool placed = geoFormOf(pixelToMap) == GeoForm::kTiepointAndScale
                          ? writeTiepointAndScale(tif, pixelToMap)
                          : writeTransformation(tif, pixelToMap);
  if (!placed) return false;
  GtifHandle gtif(GTIFNew(tif));
  if (!gtif) return false;
  return GTIFKeySet(gtif.get(), GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsPoint) &&
         GTIFWriteKeys(gtif.get());
}

std::string bandDescriptionsXml(const std::vector<std::string>& names) {
  std::string xml = "<GDALMetadata>\n";
  for (size_t i = 0; i < names.size(); ++i)
    xml += "  <Item name=\"DESCRIPTION\" sample=\"" + std::to_string(i) +
           "\" role=\"description\">" + xmlEscaped(names[i]) + "</Item>\n";
  return xml + "</GDALMetadata>";
}

bool writeBandDescriptions(TIFF* tif, const std::vector<std::string>& names) {
  return TIFFSetField(tif, TIFFTAG_GDAL_METADATA, bandDescriptionsXml(names).c_str()) == 1;
}

}  // namespace fithost
