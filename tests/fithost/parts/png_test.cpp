// The PNG writer's failures leave nothing open.
#include "output/png.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/failure.h"
#include "support/descriptors.h"
#include "support/fit_writer.h"

namespace {

using fittest::openDescriptors;

// A failed open, and a picture wider than PNG can hold.
TEST(PngSink, AFailureLeavesNothingOpen) {
  fittest::TempDir dir;
  const struct {
    const char* name;
    std::string path;
    int64_t width;
    const char* message;
  } cases[] = {
      {"open", dir.file("missing/a.png"), 16, "writing a.png failed: "},
      {"too wide", dir.file("a.png"), int64_t{1} << 31, "image too large for PNG"},
  };
  for (const auto& c : cases) {
    fithost::PngShape shape;
    shape.width = c.width;
    shape.height = 1;
    const int before = openDescriptors();
    try {
      fithost::openPng(c.path, "a.png", shape);
      ADD_FAILURE() << c.name << ": the PNG opened";
    } catch (const fithost::Failure& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_EQ(openDescriptors(), before) << c.name;
  }
}

// A disk that fills while the strips are written: finish says why, and the
// file is closed.
TEST(PngSink, AFailedWriteIsReportedAndClosesTheFile) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  fithost::PngShape shape;
  shape.width = 1000;
  shape.height = 3000;
  shape.samples = 3;
  const int before = openDescriptors();
  try {
    auto sink = fithost::openPng("/dev/full", "a.png", shape);
    std::vector<uint8_t> lines(size_t{3000} * 1000 * 3);
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<uint8_t>(i * 7 + i / 3000);
    sink->writeLines(lines.data(), 3000);
    sink->finish();
    ADD_FAILURE() << "the PNG was written";
  } catch (const fithost::Failure& e) {
    EXPECT_EQ(std::string(e.what()).rfind("writing a.png failed: no space left", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
