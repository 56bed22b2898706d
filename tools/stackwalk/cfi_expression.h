// The DWARF expressions of call-frame information, evaluated over the
// registers of the frame being unwound and the dump's memory.
#pragma once

#include <elfutils/libdw.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace crash::stackwalk {

// x86-64 DWARF register numbers: rax rdx rcx rbx rsi rdi rbp rsp r8..r15, and
// 16 for the return address (rip). x86 ones use the first nine: eax ecx edx
// ebx esp ebp esi edi, and 8 for the return address (eip).
constexpr int kRegisterCount = 17;
constexpr int kRbp = 6, kRsp = 7, kRip = 16;
constexpr int kEsp = 4, kEbp = 5, kEip = 8;

struct RegisterSet {
  std::array<uint64_t, kRegisterCount> value{};
  std::array<bool, kRegisterCount> known{};
  void Set(int regno, uint64_t v) {
    value[regno] = v;
    known[regno] = true;
  }
};

// Reads 8 (or `size`) bytes of process memory; nullopt where the dump has none.
using MemoryReader = std::function<std::optional<uint64_t>(uint64_t address, size_t size)>;

struct ExpressionResult {
  uint64_t value = 0;
  bool isValue = false;  // the expression ended in DW_OP_stack_value: a value, not an address
};

// Evaluates `ops` with `cfa` as the call frame address (when known); nullopt
// for an operation it does not know, an unknown register, an unreadable
// address, a stack underflow or too many steps. `addressSize` is the CPU's
// (8 on x86-64, 4 on x86): what DW_OP_deref loads, and the width every
// result is cut to.
std::optional<ExpressionResult> EvaluateExpression(const Dwarf_Op* ops, size_t count, const RegisterSet& registers,
                                                   std::optional<uint64_t> cfa, const MemoryReader& memory,
                                                   size_t addressSize = 8);

}  // namespace crash::stackwalk
