// GDAL's command-line tools read FIT files through the driver: gdalinfo
// -json describes a sample, and gdal_translate makes a cloud-optimised
// GeoTIFF of it, and a FIT copy, that hold the same pixels and georeferencing;
// a refused copy over an existing FIT file leaves it whole. Files past 2 and
// 4 GiB, sparse, are read and written at their far tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gdal_support.h"
#include "support/sparse_fit.h"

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

// gdalwarp writes FIT through Create, in each interleave, with the pixels of
// its GeoTIFF output, as a decoder that knows only the format reads them.
TEST(Tools, WarpToFitHoldsTheGeoTiffsPixels) {
  fittest::TempDir dir;
  const std::string tif = dir.file("warped.tif");
  const std::string warp = std::string(GDALWARP) + " -q -t_srs EPSG:4326 -ts 173 131 '" + kSample +
                           "' -s_srs EPSG:32633 ";
  int status = 0;
  std::string out = run(warp + "-of GTiff '" + tif + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const char* const gtiff[] = {"GTiff", nullptr};
  const fitgdaltest::Dataset reference(
      GDALOpenEx(tif.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff, nullptr, nullptr));
  ASSERT_TRUE(reference);
  for (const char* interleave : {"BIP", "BIL", "BSQ"}) {
    SCOPED_TRACE(interleave);
    const std::string fit = dir.file(std::string("warped_") + interleave + ".fit");
    std::string command = warp;
    command.append("-of LIBFIT -co BLOCKXSIZE=48 -co BLOCKYSIZE=40 -co INTERLEAVE=")
        .append(interleave)
        .append(" '")
        .append(fit)
        .append("' 2>&1");
    out = run(command, &status);
    ASSERT_EQ(status, 0) << out;
    const fittest::FitImage decoded = fitgdaltest::decodedFile(fit);
    ASSERT_EQ(decoded.fitSpec.width, 173);
    ASSERT_EQ(decoded.fitSpec.height, 131);
    ASSERT_EQ(decoded.fitSpec.channels, 3);
    double low = 65535, high = 0;
    for (int k = 0; k < 3; ++k) {
      const std::vector<uint8_t> band = fitgdaltest::readBand(reference.get(), k + 1);
      for (int y = 0; y < 131; ++y)
        for (int x = 0; x < 173; ++x) {
          uint16_t expected = 0;
          std::memcpy(&expected, &band[(size_t{1} * y * 173 + x) * 2], 2);
          ASSERT_EQ(decoded.at(k, x, y), expected) << "band " << k + 1 << " at " << x << "," << y;
          low = std::min<double>(low, expected);
          high = std::max<double>(high, expected);
        }
    }
    EXPECT_EQ(decoded.fitSpec.minimum, low);
    EXPECT_EQ(decoded.fitSpec.maximum, high);
    const auto back = fitgdaltest::openFit(fit);
    double fromFit[6] = {}, fromTiff[6] = {};
    ASSERT_EQ(GDALGetGeoTransform(back.get(), fromFit), CE_None);
    ASSERT_EQ(GDALGetGeoTransform(reference.get(), fromTiff), CE_None);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(fromFit[i], fromTiff[i]);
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

// ---- files of 2 GiB and more ------------------------------------------------

constexpr int kCorner = 256;
constexpr size_t kCornerSamples = size_t{kCorner} * kCorner;

// Sample (x, y) of the corner image: never zero, different at every pixel of a tile.
uint16_t cornerSample(int x, int y) { return static_cast<uint16_t>((y * kCorner + x) * 7 + 1); }

// A side x side UInt16 VRT that is zero but for a 256 x 256 image at its
// origin and the same at its far corner; it holds no pixels of its own.
std::string cornerVrt(const fittest::TempDir& dir, int side) {
  const std::string corner = dir.file("corner.tif");
  GDALDriverH gtiff = GDALGetDriverByName("GTiff");
  GDALDatasetH made = GDALCreate(gtiff, corner.c_str(), kCorner, kCorner, 1, GDT_UInt16, nullptr);
  std::vector<uint16_t> samples(kCornerSamples);
  for (int y = 0; y < kCorner; ++y)
    for (int x = 0; x < kCorner; ++x)
      samples[static_cast<size_t>(y) * kCorner + x] = cornerSample(x, y);
  EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(made, 1), GF_Write, 0, 0, kCorner, kCorner,
                         samples.data(), kCorner, kCorner, GDT_UInt16, 0, 0),
            CE_None);
  GDALClose(made);
  auto source = [&](int at) {
    const std::string offset = std::to_string(at);
    return "<SimpleSource><SourceFilename>" + corner +
           "</SourceFilename><SourceBand>1</SourceBand><SrcRect xOff='0' yOff='0' xSize='256' "
           "ySize='256'/><DstRect xOff='" +
           offset + "' yOff='" + offset + "' xSize='256' ySize='256'/></SimpleSource>";
  };
  const std::string size = std::to_string(side);
  const std::string vrt = "<VRTDataset rasterXSize='" + size + "' rasterYSize='" + size +
                          "'><VRTRasterBand dataType='UInt16' band='1'>" + source(0) +
                          source(side - kCorner) + "</VRTRasterBand></VRTDataset>";
  std::string path = dir.file("big.vrt");
  EXPECT_TRUE(fittest::writeBytes(path, {vrt.begin(), vrt.end()}));
  return path;
}

// The 256 x 256 block of band 1 at (x, y), or empty when the read fails.
std::vector<uint16_t> blockAt(GDALDatasetH dataset, int x, int y) {
  std::vector<uint16_t> block(kCornerSamples);
  if (GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Read, x, y, kCorner, kCorner, block.data(),
                   kCorner, kCorner, GDT_UInt16, 0, 0) != CE_None)
    block.clear();
  return block;
}

// gdal_translate writes FIT copies of 2.15 GiB (34000 x 34000 UInt16) and
// past 4 GiB, exact at the origin and the far corner, with the zero tile
// rows between left as holes.
TEST(Tools, TranslateToFitWritesFilesPastTwoAndFourGiB) {
  std::vector<uint16_t> corner;
  for (int y = 0; y < kCorner; ++y)
    for (int x = 0; x < kCorner; ++x) corner.push_back(cornerSample(x, y));
  for (int side : {34000, 46592}) {
    SCOPED_TRACE(side);
    fittest::TempDir dir;
    const std::string copy = dir.file("copy.fit");
    int status = 0;
    const std::string out = run(std::string(GDAL_TRANSLATE) + " -q -of LIBFIT '" +
                                    cornerVrt(dir, side) + "' '" + copy + "' 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << out;
    const int64_t tiles = (side + kCorner - 1) / kCorner;
    const int64_t size = 80 + tiles * tiles * kCorner * kCorner * 2;
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(copy)), size);
    EXPECT_LT(fittest::diskBytesOf(copy), size / 8) << "the zero tile rows are holes";
    const auto back = fitgdaltest::openFit(copy);
    ASSERT_TRUE(back);
    EXPECT_EQ(blockAt(back.get(), 0, 0), corner);
    EXPECT_EQ(blockAt(back.get(), side - kCorner, side - kCorner), corner) << "the far corner";
    EXPECT_EQ(blockAt(back.get(), side / 2, side - kCorner),
              std::vector<uint16_t>(corner.size(), 0));
  }
}

// The driver reads a sparse 2.2 GB file exactly at its last tile, through
// positioned reads and through mapped views.
TEST(Tools, TheDriverReadsASparseFilePastTwoGiBAtItsLastTile) {
  using enum fittest::PixelTypeIndex;
  fittest::TempDir dir;
  const fittest::FitSpec s = fittest::sparseSpec(kU16, 33000, 33000, 256);
  const int64_t across = (s.width + 255) / 256;
  const int64_t last = across * across - 1;
  const std::string path = dir.file("large.fit");
  if (!fittest::writeSparseFit(path, s, {0, last})) GTEST_SKIP() << "no sparse file of 2.2 GB here";
  const std::vector<uint8_t> stored = fittest::sparseBlock(s, last);
  // The last tile reaches 33024 - 33000 = 24 columns and rows past the image.
  const int inside = s.width - static_cast<int>((across - 1) * 256);
  for (const char* memmap : {"USE_MEMMAP=NO", "USE_MEMMAP=YES"}) {
    SCOPED_TRACE(memmap);
    const auto fit = fitgdaltest::openFit(path, {memmap});
    ASSERT_TRUE(fit);
    std::vector<uint16_t> got(static_cast<size_t>(inside) * inside);
    const int origin = s.width - inside;
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(fit.get(), 1), GF_Read, origin, origin, inside, inside,
                           got.data(), inside, inside, GDT_UInt16, 0, 0),
              CE_None);
    for (int y = 0; y < inside; ++y)
      for (int x = 0; x < inside; ++x) {
        uint16_t want = 0;
        std::memcpy(&want, stored.data() + (static_cast<size_t>(y) * 256 + x) * 2, 2);
        ASSERT_EQ(got[static_cast<size_t>(y) * inside + x], want) << x << ", " << y;
      }
  }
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
