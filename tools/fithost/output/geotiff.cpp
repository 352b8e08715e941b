#include "output/geotiff.h"

#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>

#include <iterator>
#include <memory>
#include <mutex>

namespace fithost {
namespace {

struct GtifFree {
  void operator()(GTIF* g) const { GTIFFree(g); }
};
using GtifHandle = std::unique_ptr<GTIF, GtifFree>;

TIFFExtendProc previousExtender = nullptr;

// libtiff 4 knows tag 42112 and the GeoTIFF tags only by number; the field
// infos let them be set. They are those libgeotiff registers, so that only a
// file with GeoKeys needs libgeotiff (and with it PROJ and its libraries,
// most of a run's start-up).
void addTags(TIFF* tif) {
  static const TIFFFieldInfo info[] = {
      {TIFFTAG_GDAL_METADATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
       const_cast<char*>("GDALMetadata")},
      {TIFFTAG_GEOPIXELSCALE, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoPixelScale")},
      {TIFFTAG_GEOTRANSMATRIX, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoTransformationMatrix")},
      {TIFFTAG_GEOTIEPOINTS, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoTiePoints")},
      {TIFFTAG_GEOKEYDIRECTORY, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoKeyDirectory")},
      {TIFFTAG_GEODOUBLEPARAMS, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("GeoDoubleParams")},
      {TIFFTAG_GEOASCIIPARAMS, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
       const_cast<char*>("GeoASCIIParams")},
  };
  TIFFMergeFieldInfo(tif, info, static_cast<uint32_t>(std::size(info)));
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

bool writeTiepointAndScale(TIFF* tif, const GeoTransform& g) {
  double tiepoint[6] = {0, 0, 0, g[0], g[3], 0};
  // GeoTIFF's ScaleY counts map y downwards, so it is the negated row factor.
  double scale[3] = {g[1], -g[5], 0};
  return TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tiepoint) &&
         TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
}

bool writeTransformation(TIFF* tif, const GeoTransform& g) {
  double matrix[16] = {g[1], g[2], 0, g[0], g[4], g[5], 0, g[3], 0, 0, 0, 0, 0, 0, 0, 1};
  return TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, matrix);
}

bool writeCrsKeys(GTIF* gtif, const GeoCrs& crs) {
  const auto code = static_cast<uint16_t>(crs.epsg);
  const bool model = GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1,
                                crs.projected ? ModelTypeProjected : ModelTypeGeographic) &&
                     GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea) &&
                     GTIFKeySet(gtif, GTCitationGeoKey, TYPE_ASCII, 0, crs.name.c_str());
  return model && (crs.projected ? GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, code)
                                 : GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, code));
}

}  // namespace

GeoForm geoFormOf(const GeoTransform& g) {
  return g[2] == 0 && g[4] == 0 && g[5] < 0 ? GeoForm::kTiepointAndScale : GeoForm::kTransformation;
}

void registerTiffTags() {
  static std::once_flag once;
  std::call_once(once, [] { previousExtender = TIFFSetTagExtender(addTags); });
}

bool writeGeoreference(TIFF* tif, const std::optional<GeoTransform>& placement,
                       const std::optional<GeoCrs>& crs) {
  if (placement &&
      !(geoFormOf(*placement) == GeoForm::kTiepointAndScale ? writeTiepointAndScale(tif, *placement)
                                                            : writeTransformation(tif, *placement)))
    return false;
  if (!crs) return true;
  GtifHandle gtif(GTIFNew(tif));
  return gtif && writeCrsKeys(gtif.get(), *crs) && GTIFWriteKeys(gtif.get());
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
