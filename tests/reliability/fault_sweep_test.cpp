// Fault-injection sweeps: a whole session (identify, open, read every tile of
// every layer, close) is run again and again with host allocation number n,
// or file read number n, failing, for n = 1, 2, 3, ... until no fault is left
// to hit. Every run must end in success with the reference pixels, or in a
// failure that reached the host as a printed report; and never leave a host
// block, an error report or a worker thread behind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "format/colour_models.h"
#include "format/layout.h"
#include "kCommon/kCommon_control.h"
#include "reliability/driver.h"
#include "support/fit_writer.h"
#include "support/waits.h"

namespace {

using enum fittest::PixelTypeIndex;

using reliability::Session;
using reliability::Way;

// fitSpec in a 20 x 12 image: 3 x 2 tiles of 8 x 8, the last column and row partly outside.
fittest::FitSpec specOf(fittest::FitSpec fitSpec) {
  fitSpec.width = 20;
  fitSpec.height = 12;
  return fitSpec;
}

struct Fixture {
  const char* name;
  fittest::FitSpec fitSpec;
  std::vector<std::string> layers;
};

// One file per interleaving, each on a decoding path with scratch buffers or
// host stacks to lose: HSV conversion over BIP, CMYK over BIL, 1-bit CMY
// inversion over BSQ.
const Fixture kFiles[] = {
    {"BipHsvU16",
     specOf({.pixelType = kU16,
             .interleave = fit::kInterleaveBIP,
             .channels = 3,
             .colourModel = fit::kModelHsv,
             .maximum = 65535}),
     {"Red", "Green", "Blue"}},
    {"BilCmykU8",
     specOf({.pixelType = kU8,
             .interleave = fit::kInterleaveBIL,
             .channels = 4,
             .colourModel = fit::kModelCmyk,
             .maximum = 255}),
     {"Red", "Green", "Blue", "Black"}},
    {"BsqCmyU1",
     specOf({.pixelType = kU1,
             .interleave = fit::kInterleaveBSQ,
             .channels = 3,
             .colourModel = fit::kModelCmy,
             .maximum = 1}),
     {"Red", "Green", "Blue"}},
};

// Sweeps stop long before this; a sweep that reaches it never ran out of faults.
constexpr int64_t kMostFaults = 5000;

using Param = std::tuple<int, bool, bool>;  // file, read-ahead, mapped views

class FaultSweep : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const Fixture& f = fixture();
    path_ = dir_.file(std::string(f.name) + ".fit");
    ASSERT_TRUE(fittest::writeFit(path_, fittest::makeImage(f.fitSpec)));
    way_.readAhead = std::get<1>(GetParam());
    way_.memmap = std::get<2>(GetParam());
    blocks_ = kmsc_TestLiveBlocks();
    reports_ = kerr_TestLiveReports();
    reference_ = reliability::runSession(path_, f.layers, way_);
    ASSERT_TRUE(reference_.clean()) << reference_.printed;
    ASSERT_EQ(reference_.printed, "");
    ASSERT_EQ(reference_.tiles.size(), f.layers.size() * 6);
    ASSERT_EQ(reference_.mapped, way_.memmap) << "mapped views were not used as asked";
    expectNothingLeft();
  }

  const Fixture& fixture() const { return kFiles[std::get<0>(GetParam())]; }

  void expectNothingLeft() {
    EXPECT_TRUE(fittest::workersFinished()) << "a read-ahead worker outlived its file";
    EXPECT_EQ(kmsc_TestLiveBlocks(), blocks_) << "host blocks leaked";
    EXPECT_EQ(kerr_TestLiveReports(), reports_) << "error reports leaked";
  }

  // One faulted session: success with the reference pixels, or a printed
  // report. When the host can make no reports, a failed read must still
  // return -1: every read that returns 0 delivers the reference pixels.
  void check(const Session& s, bool reportsMade = true) {
    if (s.clean()) {
      EXPECT_EQ(s.printed, "") << "a report was printed, yet every step succeeded";
    } else if (reportsMade) {
      EXPECT_NE(s.printed, "") << "a step failed without a printed report";
    }
    if (s.opened) {
      EXPECT_EQ(s.closeResult, 0) << "a read-only close cannot fail";
    }
    std::map<std::tuple<int, int32_t, int32_t>, const std::vector<uint8_t>*> want;
    for (const auto& t : reference_.tiles) want[{t.layer, t.row, t.column}] = &t.pixels;
    for (const auto& t : s.tiles) {
      ASSERT_TRUE(t.result == 0 || t.result == -1) << t.result;
      if (t.result != 0) continue;
      const std::vector<uint8_t>* reference = want[std::make_tuple(t.layer, t.row, t.column)];
      EXPECT_EQ(t.pixels, *reference)
          << "tile (" << t.row << ", " << t.column << ") of layer " << t.layer;
    }
    expectNothingLeft();
  }

  fittest::TempDir dir_;
  std::string path_;
  Way way_;
  Session reference_;
  int64_t blocks_ = 0;
  int64_t reports_ = 0;
};

TEST_P(FaultSweep, EveryFailingAllocation) {
  int64_t n = 1;
  int failed = 0;
  for (; n < kMostFaults; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    kmsc_TestFailAllocation(n);
    const Session s = reliability::runSession(path_, fixture().layers, way_);
    check(s);
    if (!s.clean()) {
      ++failed;
      EXPECT_TRUE(s.printed.find("alloc") != std::string::npos ||
                  s.printed.find("memory") != std::string::npos)
          << "a failed allocation was reported as something else";
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << s.describe() << "\nprinted:\n" << s.printed;
      return;
    }
    if (s.allocations < n) break;  // the session made fewer allocations: nothing left to fail
  }
  EXPECT_LT(n, kMostFaults);
  EXPECT_GT(failed, 0) << "no failing allocation made any step fail";
  RecordProperty("sessions", std::to_string(n));
}

// Out of memory for the host's reports as well: whatever fails, nothing may
// crash or be left behind.
TEST_P(FaultSweep, EveryFailingAllocationWithoutReports) {
  int64_t n = 1;
  for (; n < kMostFaults; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails, no report can be made");
    kerr_TestFailReports(1);
    kmsc_TestFailAllocation(n);
    const Session s = reliability::runSession(path_, fixture().layers, way_);
    kerr_TestFailReports(0);
    check(s, false);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << s.describe();
      return;
    }
    if (s.allocations < n) break;
  }
  EXPECT_LT(n, kMostFaults);
}

TEST_P(FaultSweep, EveryShortRead) {
  // Reads are not counted apart from the direct ones, so the sweep ends after a
  // few clean sessions in a row whose direct reads were all below n.
  int clean = 0;
  int failed = 0;
  int64_t n = 1;
  for (; n < kMostFaults && clean < 3; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " comes back short");
    kfio_TestShortReads(n - 1, 1);
    const Session s = reliability::runSession(path_, fixture().layers, way_);
    check(s);
    if (!s.clean()) {
      ++failed;
      EXPECT_TRUE(s.printed.find("Read error") != std::string::npos ||
                  s.printed.find("Error reading file header") != std::string::npos ||
                  s.printed.find("Short read") != std::string::npos)
          << "a short read was reported as something else";
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << s.describe() << "\nprinted:\n" << s.printed;
      return;
    }
    clean = s.clean() && s.directReads < n ? clean + 1 : 0;
  }
  EXPECT_LT(n, kMostFaults);
  EXPECT_GT(failed, 0) << "no short read made any step fail";
  RecordProperty("sessions", std::to_string(n));
}

std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(kFiles[std::get<0>(info.param)].name) +
         (std::get<1>(info.param) ? "ReadAhead" : "Direct") +
         (std::get<2>(info.param) ? "Mapped" : "Unmapped");
}

INSTANTIATE_TEST_SUITE_P(Files, FaultSweep,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Bool(),
                                            ::testing::Bool()),
                         paramName);

}  // namespace
