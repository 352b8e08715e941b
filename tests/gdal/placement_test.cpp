// Placing a FIT file on the map as GIS users do: a world file beside it, a
// .aux.xml, or georeferencing set in update mode, which goes to the .aux.xml.
// The FIT file's bytes never change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "cpl_string.h"
#include "gdal_support.h"
#include "ogr_srs_api.h"

namespace {

using fitgdaltest::openFit;
using fittest::FitSpec;
using testing::HasSubstr;
using Transform = std::array<double, 6>;

// The header's own geotransform of a default fixture (coordinate space 1).
constexpr Transform kHeader = {-0.5, 1, 0, 0.5, 0, -1};
// What the sidecars below say.
constexpr Transform kWorld = {500000, 10, 0, 4600000, 0, -10};
constexpr Transform kPam = {300000, 2, 0, 5000000, 0, -2};

// A world file: pixel sizes and rotations, then the centre of the first pixel.
void writeWorldFile(const std::string& path, const Transform& g) {
  std::ofstream out(path);
  out.precision(17);
  out << g[1] << "\n"
      << g[4] << "\n"
      << g[2] << "\n"
      << g[5] << "\n"
      << g[0] + 0.5 * g[1] + 0.5 * g[2] << "\n"
      << g[3] + 0.5 * g[4] + 0.5 * g[5] << "\n";
}

void writeAuxXml(const std::string& fitPath, const Transform& g) {
  std::ofstream out(fitPath + ".aux.xml");
  out.precision(17);
  out << "<PAMDataset>\n  <GeoTransform>" << g[0] << ", " << g[1] << ", " << g[2] << ", " << g[3]
      << ", " << g[4] << ", " << g[5] << "</GeoTransform>\n</PAMDataset>\n";
}

Transform geoTransformOf(const std::string& path) {
  const auto dataset = openFit(path);
  Transform g{};
  EXPECT_TRUE(dataset);
  if (dataset) {
    EXPECT_EQ(GDALGetGeoTransform(dataset.get(), g.data()), CE_None);
  }
  return g;
}

void expectTransform(const Transform& got, const Transform& expected) {
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-9) << "coefficient " << i;
}

struct Sidecars {
  const char* name;
  const char* worldExtension;  // null: none
  bool auxXml;
  Transform expected;
};

// The .aux.xml wins over a world file, a world file over the header.
const Sidecars kSidecars[] = {
    {"none", nullptr, false, kHeader}, {"wld", ".wld", false, kWorld},
    {"ftw", ".ftw", false, kWorld},    {"fitw", ".fitw", false, kWorld},
    {"aux_xml", nullptr, true, kPam},  {"aux_xml_over_wld", ".wld", true, kPam},
};

class Placement : public testing::TestWithParam<Sidecars> {};

TEST_P(Placement, TheSidecarInForceGivesTheGeoTransform) {
  const Sidecars& c = GetParam();
  fittest::TempDir dir;
  const std::string path =
      fitgdaltest::writeImage(dir, "placed.fit", fittest::makeImage(FitSpec{}));
  const std::vector<uint8_t> bytes = fittest::readBytes(path);
  if (c.worldExtension) writeWorldFile(dir.file(std::string("placed") + c.worldExtension), kWorld);
  if (c.auxXml) writeAuxXml(path, kPam);
  expectTransform(geoTransformOf(path), c.expected);
  if (c.worldExtension) {
    const auto dataset = openFit(path);
    const CPLStringList files(GDALGetFileList(dataset.get()));
    EXPECT_GE(files.FindString(dir.file(std::string("placed") + c.worldExtension).c_str()), 0);
  }
  EXPECT_EQ(fittest::readBytes(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(Sidecars, Placement, testing::ValuesIn(kSidecars),
                         [](const auto& info) { return std::string(info.param.name); });

GDALDatasetH openForUpdate(const std::string& path) {
  const char* const drivers[] = {"LIBFIT", nullptr};
  return GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, drivers, nullptr, nullptr);
}

// Update mode keeps what it sets in the .aux.xml, and the file reads it back.
TEST(UpdateMode, GeoreferencingAndMetadataGoToTheAuxXml) {
  fittest::TempDir dir;
  const std::string path = fitgdaltest::writeImage(dir, "edit.fit", fittest::makeImage(FitSpec{}));
  const std::vector<uint8_t> bytes = fittest::readBytes(path);
  writeWorldFile(dir.file("edit.wld"), kWorld);
  {
    GDALDatasetH dataset = openForUpdate(path);
    ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
    Transform g = kPam;
    EXPECT_EQ(GDALSetGeoTransform(dataset, g.data()), CE_None);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    ASSERT_EQ(OSRImportFromEPSG(srs, 32633), OGRERR_NONE);
    EXPECT_EQ(GDALSetSpatialRef(dataset, srs), CE_None);
    OSRDestroySpatialReference(srs);
    EXPECT_EQ(GDALSetMetadataItem(dataset, "SURVEY", "north field", nullptr), CE_None);
    GDALClose(dataset);
  }
  EXPECT_TRUE(std::filesystem::exists(path + ".aux.xml"));
  EXPECT_EQ(fittest::readBytes(path), bytes);
  const auto reopened = openFit(path);
  ASSERT_TRUE(reopened);
  Transform g{};
  ASSERT_EQ(GDALGetGeoTransform(reopened.get(), g.data()), CE_None);
  expectTransform(g, kPam);
  OGRSpatialReferenceH srs = GDALGetSpatialRef(reopened.get());
  ASSERT_NE(srs, nullptr);
  EXPECT_STREQ(OSRGetAuthorityCode(srs, nullptr), "32633");
  EXPECT_STREQ(GDALGetMetadataItem(reopened.get(), "SURVEY", nullptr), "north field");
  // The header's items stay out of the sidecar: they come from the file.
  std::ifstream aux(path + ".aux.xml");
  const std::string xml((std::istreambuf_iterator<char>(aux)), std::istreambuf_iterator<char>());
  EXPECT_THAT(xml, testing::Not(HasSubstr("COLOR_MODEL")));
}

}  // namespace
