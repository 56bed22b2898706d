// Which memory a dump holds and where it goes, decided from the process's
// mappings and its threads' registers before a byte of memory is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/linux/minidump/proc_maps.h"

namespace crash::minidump {

struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// A mapping whose bytes can be read (its permissions allow it, and it is not
// one of the kernel's special mappings that refuse reads whatever they say).
bool IsReadableMapping(const Mapping* m);

// Sorts the ranges and joins those that overlap or touch; empty ones go.
void MergeRanges(std::vector<Range>* ranges);

// The stack slice of a thread: from just below its stack pointer (the red zone
// below it may hold live data) to the end of its stack mapping, at most
// kMaxStackBytes. After a stack overflow the stack pointer lies in the guard
// page or the gap below the stack; the slice then starts at the first readable
// memory above it (within kMaxStackGap), which holds the frames of the
// recursion.
std::optional<Range> StackRange(const std::vector<Mapping>& maps, uint64_t sp);

// kWindowBytes on each side of `address`, within its readable mapping.
std::optional<Range> WindowAround(const std::vector<Mapping>& maps, uint64_t address);

// Every readable range of the process, adjacent mappings joined.
std::vector<Range> FullMemoryRanges(const std::vector<Mapping>& maps);

struct MemoryPlan {
  std::vector<std::optional<Range>> stacks;  // one per thread, in the threads' order
  std::vector<Range> wanted;                 // the stacks and the windows around the crash, merged
  std::vector<Range> full;                   // a full-memory dump's ranges; empty otherwise
};

// The memory worth keeping: each thread's stack, a window around each crash
// address (the faulting address, the instruction pointer), and for a
// full-memory dump every readable range.
MemoryPlan PlanMemory(const std::vector<Mapping>& maps, std::span<const uint64_t> stackPointers,
                      std::span<const uint64_t> crashAddresses, bool fullMemory);

// Where `r` lies when the full memory's bytes start at RVA `base`: its RVA, or
// 0 when no full range holds it whole or it would end beyond 32-bit RVAs.
uint64_t FullMemoryRva(const Range& r, const std::vector<Range>& full, uint64_t base);

// The wanted ranges that must be copied into the dump's memory list: those the
// full memory (starting at most at `baseBound`) cannot point to.
std::vector<Range> RangesToCopy(const std::vector<Range>& wanted, const std::vector<Range>& full, uint64_t baseBound);

}  // namespace crash::minidump
