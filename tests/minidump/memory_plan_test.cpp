// The memory plan is decided from mappings and registers alone: each case is
// a small address space and what the dump must keep of it.
#include "platform/linux/minidump/memory_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/minidump/minidump_writer.h"

namespace crash::minidump {
namespace {

// Checks what memory a crash dump keeps without needing a live process. Map builds an address
// space by hand, PlanMemory turns it, the stack pointers and the crash addresses into a plan, and
// one parameterized test compares the plan's three lists with the literal ranges of each case. A
// second test covers the step after planning: FullMemoryRva finds a range's place inside the block
// of full memory, and RangesToCopy picks the ranges that need bytes of their own.
constexpr uint64_t kMiB = 1 << 20;

// Reads just the first three characters of perms, so the string must have at least that many and
// the trailing 'p' has no effect.
Mapping Map(uint64_t start, uint64_t end, const char* perms = "rw-p", std::string path = {}) {
  Mapping m;
  m.start = start;
  m.end = end;
  m.readable = perms[0] == 'r';
  m.writable = perms[1] == 'w';
  m.executable = perms[2] == 'x';
  m.path = std::move(path);
  return m;
}

struct PlanCase {
  const char* what;
  std::vector<Mapping> maps;
  std::vector<uint64_t> stackPointers;
  std::vector<uint64_t> crashAddresses;
  bool full;
  // One entry per stack pointer, in the order of the pointers; nullopt holds the place of a
  // pointer that leads to no stack, so positions still match threads.
  std::vector<std::optional<Range>> stacks;
  // Stacks and crash windows together, sorted by address and merged where they overlap, so this
  // list can be shorter than stacks.
  std::vector<Range> wanted;
  std::vector<Range> fullRanges;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.what; }

class PlanMemoryTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanMemoryTest, KeepsTheStacksTheCrashWindowsAndForAFullDumpEveryReadableRange) {
  const PlanCase& c = GetParam();
  const MemoryPlan plan = PlanMemory(c.maps, c.stackPointers, c.crashAddresses, c.full);
  EXPECT_EQ(plan.stacks, c.stacks);
  EXPECT_EQ(plan.wanted, c.wanted);
  EXPECT_EQ(plan.full, c.fullRanges);
}

const uint64_t kStack = 0x7ff000000000;  // a 128 KiB stack below a guard page
const std::vector<Mapping> kProcess = {
    Map(0x400000, 0x401000, "r--p", "/app"),
    Map(0x401000, 0x402000, "r-xp", "/app"),  // adjacent: one full range with the one before
    Map(kStack - 0x1000, kStack, "---p"),       // the guard page
    Map(kStack, kStack + 0x20000, "rw-p", "[stack]"),
    Map(kStack + 0x30000, kStack + 0x31000, "r--p", "[vvar]"),  // readable on paper only
};

// A stack starts 0x80 below its pointer, rounded down: 0x10008 - 0x80 is 0xFF88, which becomes
// 0xFF80, hence the 0x88 in the first case. For the pointer at kStack + 0x10 that start would fall
// below the mapping, so it is clamped to kStack. A pointer 0x800 below the stack still finds it,
// one 3 MiB below does not. The cap keeps the low end of a huge stack, nearest the pointer. The
// crash addresses are given high to low, yet their windows come out in ascending order.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanMemoryTest,
    ::testing::Values(
        PlanCase{"a stack from just below its pointer to the mapping's end",
                 kProcess, {kStack + 0x10008}, {}, false,
                 {Range{kStack + 0x10008 - 0x88, kStack + 0x20000}},
                 {{kStack + 0x10008 - 0x88, kStack + 0x20000}}, {}},
        PlanCase{"a pointer at the mapping's start starts there, not below",
                 kProcess, {kStack + 0x10}, {}, false,
                 {Range{kStack, kStack + 0x20000}}, {{kStack, kStack + 0x20000}}, {}},
        PlanCase{"an overflowed stack starts above the guard page",
                 kProcess, {kStack - 0x800}, {}, false,
                 {Range{kStack, kStack + 0x20000}}, {{kStack, kStack + 0x20000}}, {}},
        PlanCase{"a pointer far below any stack has none",
                 kProcess, {kStack - 3 * kMiB}, {}, false, {std::nullopt}, {}, {}},
        PlanCase{"a pointer into nothing readable above has none",
                 {Map(0x1000, 0x2000, "---p")}, {0x1800}, {}, false, {std::nullopt}, {}, {}},
        PlanCase{"a huge stack is capped",
                 {Map(0x10000000, 0x10000000 + 8 * kMiB, "rw-p")}, {0x10000000 + 0x100}, {}, false,
                 {Range{0x10000000 + 0x80, 0x10000000 + 0x80 + kMaxStackBytes}},
                 {{0x10000000 + 0x80, 0x10000000 + 0x80 + kMaxStackBytes}}, {}},
        PlanCase{"windows around the crash, clipped at the mapping, none in [vvar]",
                 kProcess, {}, {0x401800, 0x400010, kStack + 0x30010}, false, {},
                 {{0x400000, 0x400010 + kWindowBytes}, {0x401800 - kWindowBytes, 0x401800 + kWindowBytes}}, {}},
        PlanCase{"a window inside a stack joins it",
                 kProcess, {kStack + 0x10008}, {kStack + 0x18000}, false,
                 {Range{kStack + 0x10008 - 0x88, kStack + 0x20000}},
                 {{kStack + 0x10008 - 0x88, kStack + 0x20000}}, {}},
        PlanCase{"two threads on one stack mapping give one wanted range",
                 kProcess, {kStack + 0x18000, kStack + 0x10000}, {}, false,
                 {Range{kStack + 0x18000 - 0x80, kStack + 0x20000}, Range{kStack + 0x10000 - 0x80, kStack + 0x20000}},
                 {{kStack + 0x10000 - 0x80, kStack + 0x20000}}, {}},
        PlanCase{"a full dump keeps every readable range, adjacent ones joined",
                 kProcess, {}, {}, true, {}, {},
                 {{0x400000, 0x402000}, {kStack, kStack + 0x20000}}}),
    [](const auto& info) { return std::to_string(info.index); });

// The full ranges lie back to back from base, so an offset is base plus the sizes of the earlier
// ranges plus the distance into its own: 0x2800 gives 0x10000 + 0x1800 = 0x11800. Zero means the
// range has no usable place there.
TEST(FullMemoryRva, PointsInsideTheFullMemoryOnlyForRangesItHoldsWholeWithin32Bits) {
  const std::vector<Range> full = {{0x1000, 0x3000}, {0x8000, 0x9000}};
  struct Case {
    Range range;
    uint64_t base;
    uint64_t rva;
  } cases[] = {
      {{0x1000, 0x1100}, 0x10000, 0x10000},
      {{0x2800, 0x3000}, 0x10000, 0x11800},
      {{0x8100, 0x8200}, 0x10000, 0x10000 + 0x2000 + 0x100},  // after the first range's bytes
      {{0x2800, 0x8100}, 0x10000, 0},                          // straddles two ranges
      {{0x4000, 0x4100}, 0x10000, 0},                          // in neither
      {{0x8100, 0x8200}, 0xFFFFF000, 0},                       // would end past 4 GiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.start);
    EXPECT_EQ(FullMemoryRva(c.range, full, c.base), c.rva);
  }
  EXPECT_EQ(RangesToCopy({{0x1000, 0x1100}, {0x4000, 0x4100}}, full, 0x10000), (std::vector<Range>{{0x4000, 0x4100}}));
  EXPECT_EQ(RangesToCopy({{0x1000, 0x1100}}, {}, 0x10000), (std::vector<Range>{{0x1000, 0x1100}}));
  // The range's start, 0xFFFFFFF0, still fits in 32 bits, but its end, 0x1000000F0, does not, so
  // it must be copied although the full memory holds it.
  EXPECT_EQ(RangesToCopy({{0x1000, 0x1100}}, full, 0xFFFFFFF0), (std::vector<Range>{{0x1000, 0x1100}}));
}

}  // namespace
}  // namespace crash::minidump
