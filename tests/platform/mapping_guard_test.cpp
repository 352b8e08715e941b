// The guard of mapped files: a page that a mapping of kfio_Mmap lost reads
// zeros and marks that mapping alone; a SIGBUS anywhere else goes where it
// went before; the table of live mappings refuses a mapping it cannot hold;
// a handler installed after the guard loses the guard's faults to it again at
// the next mapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kCommon/kCommon_control.h"
#include "support/fit_writer.h"
#include "support/sanitizers.h"

namespace {

constexpr uint32_t kBytes = 16 * 4096;

struct Mapped {
  KFile* file = nullptr;
  uint8_t* address = nullptr;
  uint32_t length = 0;
};

// Maps the whole file at path (kBytes long) through the host.
Mapped mapWhole(const std::string& path, const char* mode) {
  Mapped m;
  m.file = kfio_Open(path.c_str(), mode, nullptr);
  if (!m.file) return m;
  uint32_t offset = 0;
  m.length = kBytes;
  void* address = kfio_Mmap(m.file, &offset, &m.length, mode[1] == '+' ? 1 : 0, nullptr);
  if (address != reinterpret_cast<void*>(-1)) m.address = static_cast<uint8_t*>(address);
  return m;
}

void unmap(Mapped& m) {
  if (m.address) kfio_Munmap(m.address, m.length, nullptr);
  kfio_Close(m.file, nullptr);
  m = {};
}

uint8_t touch(const uint8_t* address) { return *static_cast<const volatile uint8_t*>(address); }

class MappingGuard : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kfio_MmapGuardInstall(), 0);
    for (const char* name : {"a.bin", "b.bin"})
      ASSERT_TRUE(fittest::writeBytes(dir_.file(name), std::vector<uint8_t>(kBytes, 0xC3)));
  }
  fittest::TempDir dir_;
};

TEST_F(MappingGuard, ALostPageReadsZerosAndMarksItsMappingOnly) {
  Mapped a = mapWhole(dir_.file("a.bin"), "rb");
  Mapped b = mapWhole(dir_.file("b.bin"), "rb");
  ASSERT_TRUE(a.address && b.address);
  EXPECT_EQ(kfio_MmapPagesLost(a.address), 0);

  ASSERT_EQ(truncate(dir_.file("a.bin").c_str(), 4096), 0);
  EXPECT_EQ(touch(a.address + ptrdiff_t{5} * 4096), 0) << "a page the file lost";
  EXPECT_EQ(touch(a.address + kBytes - 1), 0);
  EXPECT_EQ(touch(a.address + 100), 0xC3) << "the page the file kept";
  EXPECT_EQ(kfio_MmapPagesLost(a.address + 100), 1) << "any address of the mapping";
  EXPECT_EQ(kfio_MmapPagesLost(b.address), 0);
  EXPECT_EQ(touch(b.address + ptrdiff_t{5} * 4096), 0xC3);

  // Given back, the mapping's mark goes with it.
  unmap(a);
  Mapped again = mapWhole(dir_.file("b.bin"), "rb");
  ASSERT_TRUE(again.address);
  EXPECT_EQ(kfio_MmapPagesLost(again.address), 0);
  unmap(again);
  unmap(b);
}

TEST_F(MappingGuard, AWriteToALostPageNeverReachesTheFile) {
  Mapped a = mapWhole(dir_.file("a.bin"), "r+b");
  ASSERT_TRUE(a.address);
  ASSERT_EQ(truncate(dir_.file("a.bin").c_str(), 4096), 0);
  a.address[ptrdiff_t{8} * 4096] = 1;
  EXPECT_EQ(kfio_MmapPagesLost(a.address), 1);
  unmap(a);
  struct stat status {};
  ASSERT_EQ(stat(dir_.file("a.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 4096);
}

// The table holds a bounded number of mappings; past it a mapping fails with
// a report, and every slot given back can be taken again.
TEST_F(MappingGuard, MappingsPastTheTableFailAndFreedSlotsServeAgain) {
  std::vector<Mapped> held;
  KErrReport* report = nullptr;
  for (int i = 0; i < 10000; ++i) {
    Mapped m = mapWhole(dir_.file("a.bin"), "rb");
    if (!m.address) {
      uint32_t offset = 0, length = kBytes;
      kfio_Mmap(m.file, &offset, &length, 0, &report);
      kfio_Close(m.file, nullptr);
      break;
    }
    held.push_back(m);
  }
  const size_t room = held.size();
  EXPECT_GE(room, 1000u);
  EXPECT_LT(room, 10000u) << "the table has a bound";
  ASSERT_NE(report, nullptr);
  kerr_TestCaptureBegin();
  kerr_PrintErrorReport(report, 0, 0);
  char* text = kerr_TestCaptureEnd();
  EXPECT_NE(std::string(text).find("too many mappings"), std::string::npos) << text;
  kmsc_HeapFree(text);
  kerr_DeleteErrorReportEx(&report);

  for (Mapped& m : held) unmap(m);
  held.clear();
  for (size_t i = 0; i < room; ++i) {
    held.push_back(mapWhole(dir_.file("a.bin"), "rb"));
    ASSERT_NE(held.back().address, nullptr) << "slot " << i << " was not given back";
  }
  for (Mapped& m : held) unmap(m);
}

// ---- SIGBUS outside the guard's mappings ------------------------------------

// End the child with 42 or 43, as the program's own handler would.
void exitWith42(int) { _exit(42); }
void exitWith43(int, siginfo_t*, void*) { _exit(43); }

enum class Before { kDefault, kHandler, kInfoHandler };
enum class Bus { kForeignMapping, kSent };

// A SIGBUS that the guard does not own: sent, or a fault in a mapping of the
// program's own, not made through the host, of a file that then shrinks.
void foreignBus(Bus bus) {
  if (bus == Bus::kSent) {
    raise(SIGBUS);
    return;
  }
  const int descriptor = memfd_create("foreign", 0);
  if (descriptor < 0 || ftruncate(descriptor, kBytes) != 0) _exit(3);
  auto* address =
      static_cast<uint8_t*>(mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, descriptor, 0));
  if (address == MAP_FAILED || ftruncate(descriptor, 0) != 0) _exit(3);
  touch(address + 4096);
}

// In a fresh child: the handler of the program, the guard on top, then a
// SIGBUS the guard does not own.
void raiseUnowned(Before before, Bus bus) {
  if (before != Before::kDefault) {
    struct sigaction action {};
    if (before == Before::kHandler) {
      action.sa_handler = exitWith42;
    } else {
      action.sa_sigaction = exitWith43;
      action.sa_flags = SA_SIGINFO;
    }
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
  }
  kfio_MmapGuardInstall();
  foreignBus(bus);
  _exit(0);
}

using fittest::kSanitized;

// Death by SIGBUS, as without the guard. A sanitizer's own handler ends the
// process with its report instead: a failing status, or an abort.
bool diedOfBus(int status) {
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGBUS || (kSanitized && WTERMSIG(status) == SIGABRT);
  return kSanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 42 &&
         WEXITSTATUS(status) != 3;
}

TEST_F(MappingGuard, OtherBusErrorsGoWhereTheyWentBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Bus bus : {Bus::kForeignMapping, Bus::kSent}) {
    SCOPED_TRACE(bus == Bus::kSent ? "sent" : "foreign mapping");
    EXPECT_EXIT(raiseUnowned(Before::kHandler, bus), testing::ExitedWithCode(42), "");
    EXPECT_EXIT(raiseUnowned(Before::kInfoHandler, bus), testing::ExitedWithCode(43), "");
    EXPECT_EXIT(raiseUnowned(Before::kDefault, bus), diedOfBus, "");
  }
}

// ---- a handler installed after the guard -------------------------------------

// What the child is doing: 1 reading a lost page of the host's mapping, 2
// meeting a SIGBUS the guard does not own.
volatile sig_atomic_t phase = 0;
using SignalAction = struct sigaction;
SignalAction replaced;  // what the late handler replaced: the guard

// A program's handler that ends the process, telling in which phase.
void exitWithPhase(int, siginfo_t*, void*) { _exit(40 + phase); }
// Python's faulthandler: puts back what it replaced and sends the signal again.
void restoreAndRaise(int signal, siginfo_t*, void*) {
  sigaction(signal, &replaced, nullptr);
  raise(signal);
}
// A crash reporter that calls the handler it replaced itself.
void callReplaced(int signal, siginfo_t* info, void* context) {
  if (replaced.sa_flags & SA_SIGINFO) replaced.sa_sigaction(signal, info, context);
}

enum class Late { kExits, kRestoresAndRaises, kCallsReplaced };

// In a fresh child: the guard, a handler of the program's on top of it, then a
// mapping made through the host, whose lost page reads zeros, then a SIGBUS
// the guard does not own.
void lateHandler(Late late, Bus bus, const std::string& path) {
  kfio_MmapGuardInstall();
  SignalAction action{};
  action.sa_sigaction = late == Late::kExits               ? exitWithPhase
                        : late == Late::kRestoresAndRaises ? restoreAndRaise
                                                           : callReplaced;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;  // as faulthandler's
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &replaced);
  phase = 1;
  Mapped m = mapWhole(path, "rb");
  if (!m.address || truncate(path.c_str(), 4096) != 0) _exit(3);
  if (touch(m.address + ptrdiff_t{5} * 4096) != 0 || kfio_MmapPagesLost(m.address) != 1) _exit(4);
  std::fprintf(stderr, "the lost page read zeros\n");
  phase = 2;
  foreignBus(bus);
  _exit(0);
}

TEST_F(MappingGuard, AMappingPutsTheGuardBackInFrontOfALaterHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = dir_.file("a.bin");
  for (Bus bus : {Bus::kForeignMapping, Bus::kSent}) {
    SCOPED_TRACE(bus == Bus::kSent ? "sent" : "foreign mapping");
    // The later handler gets what the guard does not own, and only that.
    EXPECT_EXIT(lateHandler(Late::kExits, bus, path), testing::ExitedWithCode(42), "zeros");
    // Handing the signal back to the guard ends the process as the default
    // action would, with no loop between the two handlers.
    EXPECT_EXIT(lateHandler(Late::kRestoresAndRaises, bus, path), diedOfBus, "zeros");
    EXPECT_EXIT(lateHandler(Late::kCallsReplaced, bus, path), diedOfBus, "zeros");
  }
}

}  // namespace
