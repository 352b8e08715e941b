// The tile block read of a file whose header lists no channels: a model that
// accepts any channel count still refuses a channel the file does not have.
#include <gtest/gtest.h>

#include <vector>

#include "decode/decode.h"
#include "support/fit_writer.h"
#include "support/open_fit.h"
#include "support/print_capture.h"

namespace {

using fittest::Printed;
using fittest::printedBy;

TEST(BlockRead, AFileWithoutChannelsRefusesTheChannelByName) {
  struct Case {
    int32_t model;
    Printed report;
  };
  const Case cases[] = {
      {11, {"fitRasterBlockRead", "Channel 0 outside the file's channels"}},
      {2, {"fitRasterBlockRead", "Incorrect number of layers for RGB data"}},
  };
  for (const Case& c : cases) {
    fittest::FitSpec fixture;
    fixture.colourModel = c.model;
    fixture.channels = 0;
    // A few bytes past the header, so that the open reads it.
    std::vector<uint8_t> bytes = fittest::headerBytes(fixture);
    bytes.resize(bytes.size() + 16, 0);
    fittest::TempDir dir;
    ASSERT_TRUE(fittest::writeBytes(dir.file("none.fit"), bytes));
    FitFile* file = fitFileOpen(dir.file("none.fit").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->channelCount, 0);
    std::vector<uint8_t> block(64, 0x5A);
    void* destination = block.data();
    int result = 0;
    const auto printed =
        printedBy([&] { result = fit::fitRasterBlockRead(file, 0, 0, 0, &destination); });
    EXPECT_EQ(result, -1) << "model " << c.model;
    EXPECT_EQ(printed, std::vector<Printed>{c.report}) << "model " << c.model;
    EXPECT_EQ(block, std::vector<uint8_t>(64, 0x5A));
    EXPECT_EQ(fitFileClose(file), 0);
  }
}

}  // namespace
