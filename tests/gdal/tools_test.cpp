// GDAL's command-line tools read FIT files through the driver: gdalinfo
// -json describes a sample, and gdal_translate makes a cloud-optimised
// GeoTIFF of it, and a FIT copy, that hold the same pixels and georeferencing;
// a refused copy over an existing FIT file leaves it whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gdal_support.h"

namespace {

const std::string kSample = std::string(FIT_SOURCE_DIR) + "/samples/u16_bsq.fit";

// Runs a shell command; its standard output, and its exit status in *status.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

TEST(Tools, GdalinfoJsonDescribesTheSample) {
  int status = 0;
  const std::string out = run(std::string(GDALINFO) + " -json '" + kSample + "'", &status);
  ASSERT_EQ(status, 0) << out;
  const nlohmann::json info = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(info.is_discarded()) << out;
  EXPECT_EQ(info["driverShortName"], "LIBFIT");
  EXPECT_EQ(info["size"], nlohmann::json::array({160, 100}));
  ASSERT_TRUE(info.contains("geoTransform"));
  EXPECT_EQ(info["geoTransform"].size(), 6u);
  ASSERT_EQ(info["bands"].size(), 3u);
  const char* names[] = {"Red", "Green", "Blue"};
  for (int k = 0; k < 3; ++k) {
    const nlohmann::json& band = info["bands"][k];
    EXPECT_EQ(band["type"], "UInt16");
    EXPECT_EQ(band["description"], names[k]);
    EXPECT_EQ(band["colorInterpretation"], names[k]);
    EXPECT_EQ(band["block"], nlohmann::json::array({32, 32}));
  }
}

TEST(Tools, CogOfTheSampleHoldsTheSamePixels) {
  fittest::TempDir dir;
  const std::string cog = dir.file("sample.tif");
  int status = 0;
  const std::string out =
      run(std::string(GDAL_TRANSLATE) + " -q -of COG '" + kSample + "' '" + cog + "'", &status);
  ASSERT_EQ(status, 0) << out;

  const auto fit = fitgdaltest::openFit(kSample);
  ASSERT_TRUE(fit);
  const char* const gtiff[] = {"GTiff", nullptr};
  const fitgdaltest::Dataset tiff(
      GDALOpenEx(cog.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff, nullptr, nullptr));
  ASSERT_TRUE(tiff);
  ASSERT_EQ(GDALGetRasterCount(tiff.get()), GDALGetRasterCount(fit.get()));
  for (int k = 1; k <= GDALGetRasterCount(fit.get()); ++k)
    EXPECT_EQ(fitgdaltest::readBand(tiff.get(), k), fitgdaltest::readBand(fit.get(), k))
        << "band " << k;
  double fromFit[6] = {}, fromTiff[6] = {};
  ASSERT_EQ(GDALGetGeoTransform(fit.get(), fromFit), CE_None);
  ASSERT_EQ(GDALGetGeoTransform(tiff.get(), fromTiff), CE_None);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(fromTiff[i], fromFit[i]);
}

// gdal_translate writes FIT too, over an earlier copy, and the copy reads
// back with the sample's pixels and placement (the coordinate space of the
// copy is 1, so the sample's placement comes from the sidecar).
TEST(Tools, TranslateToFitKeepsPixelsAndPlacement) {
  fittest::TempDir dir;
  const std::string copy = dir.file("copy.fit");
  for (const char* interleave : {"BIL", "BSQ"}) {
    SCOPED_TRACE(interleave);
    int status = 0;
    std::string command = GDAL_TRANSLATE;
    command.append(" -q -of LIBFIT -co INTERLEAVE=").append(interleave);
    command.append(" '").append(kSample).append("' '").append(copy).append("' 2>&1");
    const std::string out = run(command, &status);
    ASSERT_EQ(status, 0) << out;
    const auto fit = fitgdaltest::openFit(kSample);
    const auto back = fitgdaltest::openFit(copy);
    ASSERT_TRUE(fit && back);
    EXPECT_STREQ(GDALGetMetadataItem(back.get(), "INTERLEAVE", "IMAGE_STRUCTURE"),
                 std::string(interleave) == "BIL" ? "LINE" : "BAND");
    ASSERT_EQ(GDALGetRasterCount(back.get()), GDALGetRasterCount(fit.get()));
    for (int k = 1; k <= GDALGetRasterCount(fit.get()); ++k)
      EXPECT_EQ(fitgdaltest::readBand(back.get(), k), fitgdaltest::readBand(fit.get(), k));
    double fromFit[6] = {}, fromCopy[6] = {};
    ASSERT_EQ(GDALGetGeoTransform(fit.get(), fromFit), CE_None);
    ASSERT_EQ(GDALGetGeoTransform(back.get(), fromCopy), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(fromCopy[i], fromFit[i]);
  }
}

// gdal_translate deletes its target before the driver copies; a copy the
// driver refuses leaves an existing FIT file and its sidecar as they were,
// and one that succeeds replaces them and leaves nothing aside.
TEST(Tools, TranslateOverAFitFileKeepsItUnlessTheCopySucceeds) {
  fittest::TempDir dir;
  const std::string keep = dir.file("keep.fit");
  const std::vector<uint8_t> sample = fittest::readBytes(kSample);
  const std::string xml =
      "<PAMDataset><Metadata><MDI key=\"KEPT\">yes</MDI></Metadata></PAMDataset>";
  ASSERT_TRUE(fittest::writeBytes(keep, sample));
  ASSERT_TRUE(fittest::writeBytes(keep + ".aux.xml", {xml.begin(), xml.end()}));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  int status = 0;
  std::string out = run(std::string(GDAL_TRANSLATE) + " -q -of LIBFIT -ot CInt16 '" + kSample +
                            "' '" + keep + "' 2>&1",
                        &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("CInt16"), std::string::npos) << out;
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.fit", "keep.fit.aux.xml"}));
  EXPECT_EQ(fittest::readBytes(keep), sample);
  EXPECT_EQ(fittest::readBytes(keep + ".aux.xml"), std::vector<uint8_t>(xml.begin(), xml.end()));

  out = run(std::string(GDAL_TRANSLATE) + " -q -of LIBFIT -co INTERLEAVE=BIP '" + kSample + "' '" +
                keep + "' 2>&1",
            &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(fittest::readBytes(keep), sample);
  for (const std::string& name : names()) EXPECT_NE(name.front(), '.') << name;
  const auto back = fitgdaltest::openFit(keep);
  ASSERT_TRUE(back);
  EXPECT_EQ(GDALGetMetadataItem(back.get(), "KEPT", nullptr), nullptr);
}

// A translate from a FIT file that fails half way leaves nothing beside its
// target: no band presents what GeoTIFF cannot hold in its own tags, which
// GDAL would put in an .aux.xml that outlives the failed copy.
TEST(Tools, AFailedTranslateFromFitLeavesNothing) {
  struct Source {
    int32_t colourModel;
    int32_t channels;
  };
  for (const Source s : {Source{11, 2}, Source{11, 5}, Source{3, 3}, Source{13, 2}}) {
    SCOPED_TRACE(testing::Message() << "model " << s.colourModel << ", " << s.channels << " bands");
    fittest::TempDir dir;
    fittest::FitSpec fitSpec = fittest::withGrid({}, 64, 64, 16, 16);
    fitSpec.colourModel = s.colourModel;
    fitSpec.channels = s.channels;
    std::vector<uint8_t> bytes = fittest::encodeFile(fittest::makeImage(fitSpec));
    bytes.resize(bytes.size() / 2);
    const std::string truncated = dir.file("trunc.fit");
    ASSERT_TRUE(fittest::writeBytes(truncated, bytes));
    int status = 0;
    const std::string out = run(
        std::string(GDAL_TRANSLATE) + " -q '" + truncated + "' '" + dir.file("out.tif") + "' 2>&1",
        &status);
    EXPECT_NE(status, 0) << out;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"trunc.fit"});
  }
}

}  // namespace
