// Hostile files through the fuzz targets' own driver (so the same checks
// apply: no crash, no leaked block, report or descriptor, a failure always
// printed, a read-only file never written, a writable one only zero-filled):
// headers whose fields break every rule of the geometry, and the inputs kept
// under inputs/ because they once broke the plug-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "kCommon/kCommon_control.h"
#include "support/fit_writer.h"
#include "support/fuzz_harness.h"

namespace {

using enum fittest::PixelTypeIndex;

// Control bytes covering every read path of the driver.
constexpr uint8_t kControls[] = {0x00, 0x01, 0x02, 0x06, 0x0f, 0x10, 0x11, 0x26, 0x4f, 0x7f};

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fitfuzz::initialize(); }
  static void TearDownTestSuite() { kmsc_TestSetAllocationLimit(0); }

  // Runs file under every control byte, in both targets. A broken invariant
  // aborts the program after naming the input on stderr.
  static void replay(const std::string& name, std::vector<uint8_t> file) {
    file.push_back(0);
    for (uint8_t control : kControls) {
      std::fprintf(stderr, "replaying %s, control 0x%02x\n", name.c_str(), control);
      file.back() = control;
      fitfuzz::runInput(file.data(), file.size(), false);
      fitfuzz::runInput(file.data(), file.size(), true);
    }
  }
};

TEST_F(HostileInput, HeadersThatBreakTheGeometry) {
  fittest::FitSpec fitSpec{.pixelType = kU8,
                           .interleave = fit::kInterleaveBIP,
                           .width = 20,
                           .height = 12,
                           .channels = 3,
                           .colourModel = fit::kModelRgb};
  const std::vector<uint8_t> valid = fittest::encodeFile(fittest::makeImage(fitSpec));

  struct Patch {
    const char* what{};
    size_t offset{};
    uint32_t value{};
    uint32_t interleave = 1;  // the word at offset 24
  };
  const Patch patches[] = {
      {"pixel-type word 512", 20, 512},
      {"negative pixel-type word", 20, 0x80000000u},
      {"pixel-type word of all bits", 20, 0xFFFFFFFFu},
      {"tile width 0", 36, 0},
      {"tile height 0", 40, 0},
      {"negative tile width", 36, 0xFFFFFFFFu},
      {"tile height 2^31 - 1", 40, 0x7FFFFFFFu},
      {"tile width 2^16 (tile bytes past 32 bits)", 36, 0x10000u},
      {"tile width 46341 (tile bytes near 2^31)", 36, 46341u},
      {"width 2^31 - 1", 4, 0x7FFFFFFFu},
      {"negative width", 4, 0xFFFFFFFBu},
      {"height 2^31 - 1", 8, 0x7FFFFFFFu},
      {"no channels", 16, 0},
      {"negative channel count", 16, 0xFFFFFFFFu},
      {"channel count 2^31 - 1", 16, 0x7FFFFFFFu},
      {"1000 channels", 16, 1000},
      {"BSQ with tile channel count 0", 48, 0, 4},
      {"BSQ with negative tile channel count", 48, 0xFFFFFFFFu, 4},
      {"BSQ with tile channel count 2^31 - 1", 48, 0x7FFFFFFFu, 4},
      {"BSQ with more tile channels than channels", 48, 7, 4},
      {"depth 2", 12, 2},
      {"negative data offset", 72, 0xFFFFFFFFu},
      {"data offset 2^31 - 1", 72, 0x7FFFFFFFu},
      {"data offset 0", 72, 0},
      {"HSV with 3 channels in BSQ", 32, 6, 4},
      {"CMYK with 3 channels", 32, 8},
      {"colour model 11", 32, 11},
      {"unsupported colour model", 32, 0xFFFFFFFFu},
      {"coordinate space 0", 28, 0},
      {"coordinate space 9", 28, 9},
      {"interleave word 3", 24, 3, 3},
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> file = valid;
    fittest::putWord(file, 24, p.interleave);
    fittest::putWord(file, p.offset, p.value);
    replay(p.what, file);
  }

  // Sizes around the header: shorter than it, exactly it, one byte past it.
  for (size_t size : {size_t{0}, size_t{3}, size_t{4}, size_t{79}, size_t{80}, size_t{81}})
    replay("a file of " + std::to_string(size) + " bytes",
           std::vector<uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size)));
  std::vector<uint8_t> version = valid;
  version[3] = '3';
  replay("version 03", version);
}

TEST_F(HostileInput, KeptFuzzInputs) {
  const std::filesystem::path folder =
      std::filesystem::path(FIT_SOURCE_DIR) / "tests/reliability/inputs";
  if (!std::filesystem::exists(folder)) GTEST_SKIP() << "no kept inputs";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::vector<uint8_t> input = fittest::readBytes(entry.path().string());
    if (input.empty()) continue;
    input.pop_back();  // its own control byte; replay tries them all
    replay(entry.path().filename().string(), input);
  }
}

}  // namespace
