// The PNG writer's failures leave nothing open: neither the file it opened
// nor libpng's structs.
#include "output/png.h"

#include <gtest/gtest.h>

#include <string>

#include "base/failure.h"
#include "support/descriptors.h"
#include "support/fit_writer.h"

namespace {

using fittest::openDescriptors;

// A failed open, and a start that libpng refuses after the open: a PNG wider
// than libpng's default limit of a million pixels, which PNG itself allows.
TEST(PngSink, AFailureLeavesNothingOpen) {
  fittest::TempDir dir;
  const struct {
    const char* name;
    std::string path;
    int64_t width;
    const char* message;
  } cases[] = {
      {"open", dir.file("missing/a.png"), 16, "writing a.png failed: "},
      {"start", dir.file("a.png"), 1'000'001, "cannot start the PNG"},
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

}  // namespace
