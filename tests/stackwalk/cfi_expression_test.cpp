// The call-frame expressions the walker evaluates: those compilers emit (a
// register plus an offset, the call frame address, the procedure linkage
// table's computed offset) and the hostile ones, which must fail, not crash.
#include <dwarf.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/stackwalk/cfi_expression.h"

namespace crash::stackwalk {
namespace {

// The offset stays 0, which is enough for expressions without branches; those with branches pass
// through WithOffsets.
Dwarf_Op Op(uint8_t atom, Dwarf_Word number = 0, Dwarf_Word number2 = 0) { return Dwarf_Op{atom, number, number2, 0}; }

// Byte offsets as the expression's encoding gives them, for branches.
std::vector<Dwarf_Op> WithOffsets(std::vector<Dwarf_Op> ops, const std::vector<Dwarf_Word>& offsets) {
  // Both lists run in parallel, so offsets needs an entry for each operation. A branch is three
  // bytes long and counts from its end: DW_OP_bra at offset 1 with operand 1 lands on 1 + 3 + 1 =
  // 5.
  for (size_t i = 0; i < ops.size(); ++i) ops[i].offset = offsets[i];
  return ops;
}

struct Case {
  const char* name;
  std::vector<Dwarf_Op> ops;
  std::optional<uint64_t> value;  // nullopt: the evaluation fails
  // True when the result is the value itself rather than an address to read it from; compared only
  // when the evaluation succeeds.
  bool isValue = false;
};

TEST(CfiExpression, EvaluatesWhatCompilersEmitAndRefusesTheRest) {
  // Only these three registers are set, DWARF numbers 7, 16 and 6 in this order, so an expression
  // that uses register 3 has to fail.
  RegisterSet registers;
  registers.Set(kRsp, 0x7000);
  registers.Set(kRip, 0x401026);
  registers.Set(kRbp, 0x7100);
  const std::map<uint64_t, uint64_t> memory{{0x7008, 0x1234}, {0x7100, 0x5678}};
  // Answers only at the exact start of a stored word; any other address, such as the 0x10 that
  // DW_OP_lit16 pushes, counts as unreadable.
  const MemoryReader read = [&memory](uint64_t address, size_t size) -> std::optional<uint64_t> {
    const auto it = memory.find(address);
    if (it == memory.end()) return std::nullopt;
    // Eight bytes skip the mask because shifting a 64-bit value by 64 is undefined. For one byte
    // the mask is 0xff, so 0x5678 gives 0x78.
    return size == 8 ? it->second : it->second & ((uint64_t{1} << (8 * size)) - 1);
  };
  // In the linkage table case rip & 15 is 6, below 11, so the comparison adds 0 and 0x7008
  // remains. The endless loop skips from 1 + 3 - 3 back to itself.
  const Case cases[] = {
      {"rsp+8", {Op(DW_OP_breg7, 8)}, 0x7008},
      {"cfa-16 as an address", {Op(DW_OP_call_frame_cfa), Op(DW_OP_consts, static_cast<Dwarf_Word>(-16)), Op(DW_OP_plus)}, 0x7ff0},
      {"a value, not an address", {Op(DW_OP_call_frame_cfa), Op(DW_OP_plus_uconst, 8), Op(DW_OP_stack_value)}, 0x8008, true},
      {"a register's own value", {Op(DW_OP_reg6)}, 0x7100, true},
      {"deref", {Op(DW_OP_breg7, 8), Op(DW_OP_deref)}, 0x1234},
      {"deref_size 1", {Op(DW_OP_breg6, 0), Op(DW_OP_deref_size, 1)}, 0x78},
      // The linkage table's rule: rsp + 8, plus 8 more once past the entry's
      // eleventh byte.
      {"linkage table entry",
       {Op(DW_OP_breg7, 8), Op(DW_OP_breg16, 0), Op(DW_OP_lit15), Op(DW_OP_and), Op(DW_OP_lit11), Op(DW_OP_ge),
        Op(DW_OP_lit3), Op(DW_OP_shl), Op(DW_OP_plus)},
       0x7008},
      {"a branch taken",
       WithOffsets({Op(DW_OP_lit1), Op(DW_OP_bra, 1), Op(DW_OP_lit7), Op(DW_OP_lit9)}, {0, 1, 4, 5}), 9},
      {"a branch not taken",
       WithOffsets({Op(DW_OP_lit0), Op(DW_OP_bra, 1), Op(DW_OP_lit7)}, {0, 1, 4}), 7},
      {"an endless loop", WithOffsets({Op(DW_OP_lit1), Op(DW_OP_skip, static_cast<Dwarf_Word>(-3))}, {0, 1}), std::nullopt},
      {"a branch into the middle of an operation", WithOffsets({Op(DW_OP_skip, static_cast<Dwarf_Word>(-2)), Op(DW_OP_lit1)}, {0, 3}), std::nullopt},
      {"an unknown register", {Op(DW_OP_breg3, 0)}, std::nullopt},
      {"a register number past the set", {Op(DW_OP_bregx, 99, 0)}, std::nullopt},
      {"unreadable memory", {Op(DW_OP_lit16), Op(DW_OP_deref)}, std::nullopt},
      {"an empty stack", {Op(DW_OP_plus)}, std::nullopt},
      {"a division by zero", {Op(DW_OP_lit1), Op(DW_OP_lit0), Op(DW_OP_div)}, std::nullopt},
      {"a pick past the stack", {Op(DW_OP_lit1), Op(DW_OP_pick, 5)}, std::nullopt},
      {"an operation unknown to call-frame rules", {Op(DW_OP_fbreg, 0)}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x8000 is the call frame address, hence 0x7ff0 for cfa-16.
    const auto result = EvaluateExpression(c.ops.data(), c.ops.size(), registers, 0x8000, read);
    // A mismatch must end the test here, since the lines below dereference both optionals.
    ASSERT_EQ(result.has_value(), c.value.has_value());
    if (!result) continue;
    EXPECT_EQ(result->value, *c.value);
    EXPECT_EQ(result->isValue, c.isValue);
  }
}

}  // namespace
}  // namespace crash::stackwalk
