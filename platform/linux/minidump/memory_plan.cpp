/*
 * Works out address ranges from mappings and register values alone. PlanMemory gathers stack
 * slices and crash windows into one merged list and, for a full dump, lists the readable mappings
 * separately. RangesToCopy then asks FullMemoryRva which wanted ranges the full memory cannot
 * serve. Ranges are half-open, and the full list must keep its order because file offsets are
 * summed along it.
 */
#include "platform/linux/minidump/memory_plan.h"

#include <algorithm>

#include "platform/linux/minidump/minidump_writer.h"

namespace crash::minidump {
namespace {

constexpr uint64_t kMaxRva = 0xFFFFFFFFull;
// How far below its stack a stack pointer may lie after an overflow: the
// kernel's guard gap below the main stack is 1 MiB, a thread's guard is smaller.
constexpr uint64_t kMaxStackGap = 2 << 20;

}  // namespace

bool IsReadableMapping(const Mapping* m) { return m && m->readable && !m->IsSpecialUnreadable(); }

void MergeRanges(std::vector<Range>* ranges) {
  std::sort(ranges->begin(), ranges->end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range& r : *ranges) {
    if (r.end <= r.start) continue;
    // Touching ranges join too: [0x1000,0x2000) and [0x2000,0x3000) become one. The max below
    // keeps the longer end when a range lies inside the previous one.
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  *ranges = std::move(merged);
}

std::optional<Range> StackRange(const std::vector<Mapping>& maps, uint64_t sp) {
  const Mapping* m = FindMapping(maps, sp);
  uint64_t low = 0;
  if (IsReadableMapping(m)) {
    // 128 bytes of red zone, rounded down to 16: sp 0x7008 gives 0x6F80, or the mapping's start if
    // that is higher.
    low = std::max((sp - 128) & ~uint64_t{15}, m->start);
  } else {
    // Relies on the mappings being in ascending address order.
    auto above = std::find_if(maps.begin(), maps.end(), [sp](const Mapping& x) { return x.start > sp; });
    while (above != maps.end() && !IsReadableMapping(&*above) && above->start - sp <= kMaxStackGap) ++above;
    if (above == maps.end() || !IsReadableMapping(&*above) || above->start - sp > kMaxStackGap) return std::nullopt;
    m = &*above;
    low = m->start;
  }
  // The cap counts from the low end, so a deep stack keeps its innermost frames and loses the
  // outermost.
  return Range{low, std::min(m->end, low + kMaxStackBytes)};
}

std::optional<Range> WindowAround(const std::vector<Mapping>& maps, uint64_t address) {
  const Mapping* m = FindMapping(maps, address);
  if (!IsReadableMapping(m)) return std::nullopt;
  // Comparing before subtracting keeps an address near zero from wrapping.
  uint64_t low = address > m->start + kWindowBytes ? address - kWindowBytes : m->start;
  uint64_t high = m->end - address > kWindowBytes ? address + kWindowBytes : m->end;
  return Range{low, high};
}

std::vector<Range> FullMemoryRanges(const std::vector<Mapping>& maps) {
  std::vector<Range> ranges;
  for (const Mapping& m : maps) {
    if (IsReadableMapping(&m)) ranges.push_back({m.start, m.end});
  }
  MergeRanges(&ranges);
  return ranges;
}

MemoryPlan PlanMemory(const std::vector<Mapping>& maps, std::span<const uint64_t> stackPointers,
                      std::span<const uint64_t> crashAddresses, bool fullMemory) {
  MemoryPlan plan;
  for (uint64_t sp : stackPointers) {
    // A thread without a usable stack still gets an entry, since WriteImage looks stacks up by
    // thread index.
    plan.stacks.push_back(StackRange(maps, sp));
    if (plan.stacks.back()) plan.wanted.push_back(*plan.stacks.back());
  }
  for (uint64_t at : crashAddresses) {
    if (auto window = WindowAround(maps, at)) plan.wanted.push_back(*window);
  }
  MergeRanges(&plan.wanted);
  if (fullMemory) plan.full = FullMemoryRanges(maps);
  return plan;
}

uint64_t FullMemoryRva(const Range& r, const std::vector<Range>& full, uint64_t base) {
  uint64_t offset = 0;
  for (const Range& f : full) {
    if (r.start >= f.start && r.end <= f.end) {
      // With full ranges [0x1000,0x3000) and [0x8000,0x9000) and base 0x5000, address 0x8100 lies
      // at 0x5000 + 0x2000 + 0x100 = 0x7100.
      const uint64_t rva = base + offset + (r.start - f.start);
      return rva + (r.end - r.start) <= kMaxRva ? rva : 0;
    }
    offset += f.end - f.start;
  }
  return 0;
}

std::vector<Range> RangesToCopy(const std::vector<Range>& wanted, const std::vector<Range>& full, uint64_t baseBound) {
  std::vector<Range> copied;
  for (const Range& r : wanted) {
    // A range reachable from the upper bound stays reachable from the real, lower or equal base.
    if (full.empty() || FullMemoryRva(r, full, baseBound) == 0) copied.push_back(r);
  }
  return copied;
}

}  // namespace crash::minidump
