// A file that shrinks or is rewritten shorter under its mapped views: the
// read that meets a missing page fails and says so, on the host's thread as
// on the read-ahead worker; the process, and every other open file, go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fitFormat.h"
#include "read_ahead_fixture.h"
#include "support/print_capture.h"

namespace {

using fittest::OpenFit;

enum class Change { kShrink, kRewrite };

struct ChangeCase {
  int32_t interleave;
  int32_t channels;
  Change change;
  bool readAhead;
};

std::string nameOf(const testing::TestParamInfo<ChangeCase>& info) {
  const ChangeCase& c = info.param;
  return std::string(ratest::layoutName(c.interleave)) +
         (c.change == Change::kShrink ? "_shrunk" : "_rewritten") +
         (c.readAhead ? "_worker" : "_host");
}

// 256 x 256 in tiles of 128: every tile but (0, 0) lies past the first page,
// and the whole image is one window.
fittest::FitImage imageOf(const ChangeCase& c, int seed) {
  fittest::FitSpec fitSpec = fittest::withGrid({}, 256, 256, 128, 128);
  fitSpec.interleave = c.interleave;
  fitSpec.channels = c.channels;
  fitSpec.colourModel = c.channels == 3 ? 3 : fittest::kLuminanceModel;
  return fittest::makeImage(fitSpec, [seed](int k, int64_t x, int64_t y) {
    return static_cast<double>((x * 7 + y * 13 + int64_t{k} * 31 + seed) % 251 + 1);
  });
}

// What another program does to the file: cuts it to one page, or writes a
// shorter file over it in place.
void changeFile(const std::string& path, Change change) {
  if (change == Change::kShrink) {
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    return;
  }
  const std::vector<uint8_t> shorter(6000, 0x5A);
  ASSERT_TRUE(fittest::writeBytes(path, shorter));
}

class ChangedFile : public ratest::ReadAheadTest, public testing::WithParamInterface<ChangeCase> {
 protected:
  void SetUp() override {
    ReadAheadTest::SetUp();
    ASSERT_EQ(kfio_MmapGuardInstall(), 0);
    fit::gReadAheadSwitch.store(GetParam().readAhead ? 1 : 0);
  }
};

TEST_P(ChangedFile, TheReadFailsAndEverythingElseGoesOn) {
  const ChangeCase& c = GetParam();
  const fittest::FitImage subjectImage = imageOf(c, 0), otherImage = imageOf(c, 100);
  const std::string subject = dir_.file("subject.fit"), other = dir_.file("other.fit");
  ASSERT_TRUE(fittest::writeFit(subject, subjectImage));
  ASSERT_TRUE(fittest::writeFit(other, otherImage));
  const std::vector<uint8_t> original = fittest::readBytes(subject);

  OpenFit a(subject, {.memmap = 1});
  OpenFit b(other, {.memmap = 1});
  ASSERT_EQ(a.error(), nullptr);
  ASSERT_EQ(b.error(), nullptr);
  std::vector<uint8_t> tile;
  ASSERT_EQ(a.read(0, 0, 0, tile), 0);
  ASSERT_EQ(b.read(0, 0, 0, tile), 0);
  ASSERT_NE(a.file()->views, nullptr) << "the subject is read through a view";

  changeFile(subject, c.change);
  fittest::PrintCapture printed;
  if (c.readAhead) {
    // The worker meets the missing page; the read takes its failure.
    fitLayerRasterReadInitiate(a.layer(0), 0, 1);
    ASSERT_TRUE(fittest::waitUntil(
        [&] { return ratest::requestState(a.readAhead(), 0, 0, 1) == fit::kDone; }));
  }
  EXPECT_EQ(a.read(0, 0, 1, tile), -1);
  const std::vector<fittest::Printed> reports = printed.reports();
  const fittest::Printed changed{"fitRasterBlockRead", subject + " changed while it was read"};
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], (fittest::Printed{"fitRasterBlockRead", "Error reading pixel data"}));
  EXPECT_EQ(reports[1], changed) << "the cause comes first under the failure";

  // The other file reads on, exactly, through its own view.
  for (int k = 0; k < c.channels; ++k) {
    ASSERT_EQ(b.read(k, 1, 1, tile), 0);
    EXPECT_EQ(tile, fittest::expectedBlock(otherImage, k, 1, 1)) << "layer " << k;
  }
  EXPECT_NE(b.file()->views, nullptr);

  // Once the file is whole again, the window is mapped afresh: no zeros are
  // left over from the missing pages.
  ASSERT_TRUE(fittest::writeBytes(subject, original));
  for (int k = 0; k < c.channels; ++k) {
    ASSERT_EQ(a.read(k, 0, 1, tile), 0) << "layer " << k;
    EXPECT_EQ(tile, fittest::expectedBlock(subjectImage, k, 0, 1)) << "layer " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedFile, testing::ValuesIn([] {
                           std::vector<ChangeCase> cases;
                           for (auto [interleave, channels] : {std::pair{fittest::kBip, 3},
                                                               {fittest::kBil, 3},
                                                               {fittest::kBsq, 1}})
                             for (Change change : {Change::kShrink, Change::kRewrite})
                               for (bool readAhead : {false, true})
                                 cases.push_back({interleave, channels, change, readAhead});
                           return cases;
                         }()),
                         nameOf);

}  // namespace
