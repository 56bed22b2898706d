/*
 * Runs a decoded DWARF expression as a stack machine of 64-bit words. One loop walks the
 * operations, pops operands from a local stack and pushes results; a branch redirects it by
 * rewriting the loop index. The first operation that cannot be carried out turns the whole
 * evaluation into nullopt, so a caller gets no partial answer. At the end the top of the stack
 * becomes the value, cut to the address width.
 */
#include "tools/stackwalk/cfi_expression.h"

#include <dwarf.h>

#include <vector>

namespace crash::stackwalk {
namespace {

// Call-frame expressions are a handful of operations; a loop of branches in a
// hostile file must still end.
constexpr size_t kMaxSteps = 1000;
// Tested before each operation, and an operation adds at most one entry net, so the stack can hold
// 65 values for a moment but no more.
constexpr size_t kMaxStack = 64;

}  // namespace

// The stack starts empty and `cfa` enters it through DW_OP_call_frame_cfa alone. An empty
// expression leaves nothing on the stack and gives nullopt.
std::optional<ExpressionResult> EvaluateExpression(const Dwarf_Op* ops, size_t count, const RegisterSet& registers,
                                                   std::optional<uint64_t> cfa, const MemoryReader& memory,
                                                   size_t addressSize) {
  std::vector<uint64_t> stack;
  auto pop = [&stack](uint64_t* out) {
    if (stack.empty()) return false;
    *out = stack.back();
    stack.pop_back();
    return true;
  };
  auto reg = [&registers](uint64_t regno, uint64_t* out) {
    if (regno >= kRegisterCount || !registers.known[regno]) return false;
    *out = registers.value[regno];
    return true;
  };
  ExpressionResult result;
  size_t steps = 0;
  for (size_t i = 0; i < count; ++i) {
    // Counts operations run, not operations listed, so a backward branch uses up the allowance:
    // the 1000th still runs and the 1001st fails.
    if (++steps > kMaxSteps || stack.size() > kMaxStack) return std::nullopt;
    const Dwarf_Op& op = ops[i];
    const uint8_t atom = op.atom;
    uint64_t a = 0, b = 0;
    if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
      stack.push_back(atom - DW_OP_lit0);
    } else if (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) {
      if (!reg(atom - DW_OP_breg0, &a)) return std::nullopt;
      // The offset is signed but held as an unsigned word, and addition modulo 2^64 gives the
      // right sum: 0x1000 plus -8, stored as 0xFFFFFFFFFFFFFFF8, is 0xFF8.
      stack.push_back(a + op.number);
    } else if (atom >= DW_OP_reg0 && atom <= DW_OP_reg31) {
      // A register's own value: the caller's register is in another one.
      if (!reg(atom - DW_OP_reg0, &a)) return std::nullopt;
      stack.push_back(a);
      result.isValue = true;
    } else {
      switch (atom) {
        case DW_OP_call_frame_cfa:
          if (!cfa) return std::nullopt;
          stack.push_back(*cfa);
          break;
        case DW_OP_bregx:
          if (!reg(op.number, &a)) return std::nullopt;
          stack.push_back(a + op.number2);
          break;
        case DW_OP_regx:
          if (!reg(op.number, &a)) return std::nullopt;
          stack.push_back(a);
          result.isValue = true;
          break;
        case DW_OP_const1u: case DW_OP_const1s: case DW_OP_const2u: case DW_OP_const2s:
        case DW_OP_const4u: case DW_OP_const4s: case DW_OP_const8u: case DW_OP_const8s:
        case DW_OP_constu: case DW_OP_consts: case DW_OP_addr:
          stack.push_back(op.number);
          break;
        case DW_OP_plus_uconst:
          if (!pop(&a)) return std::nullopt;
          stack.push_back(a + op.number);
          break;
        case DW_OP_dup:
          if (stack.empty()) return std::nullopt;
          stack.push_back(stack.back());
          break;
        case DW_OP_drop:
          if (!pop(&a)) return std::nullopt;
          break;
        case DW_OP_over:
          if (stack.size() < 2) return std::nullopt;
          stack.push_back(stack[stack.size() - 2]);
          break;
        case DW_OP_pick:
          // Index 0 is the top. The test must come first, because the unsigned subtraction below
          // would wrap for an index past the bottom.
          if (op.number >= stack.size()) return std::nullopt;
          stack.push_back(stack[stack.size() - 1 - op.number]);
          break;
        case DW_OP_swap:
          if (!pop(&a) || !pop(&b)) return std::nullopt;
          stack.push_back(a);
          stack.push_back(b);
          break;
        case DW_OP_rot: {
          uint64_t c = 0;
          if (!pop(&a) || !pop(&b) || !pop(&c)) return std::nullopt;
          // With 1, 2, 3 on the stack and 3 on top, a is 3, b is 2 and c is 1; the pushes leave 3,
          // 1, 2.
          stack.push_back(a);
          stack.push_back(c);
          stack.push_back(b);
          break;
        }
        case DW_OP_deref:
        case DW_OP_deref_size: {
          const size_t size = atom == DW_OP_deref ? addressSize : op.number;
          if (size == 0 || size > 8 || !pop(&a)) return std::nullopt;
          const auto loaded = memory(a, size);
          if (!loaded) return std::nullopt;
          stack.push_back(*loaded);
          break;
        }
        case DW_OP_abs:
        case DW_OP_neg:
        case DW_OP_not:
          if (!pop(&a)) return std::nullopt;
          // Negating the unsigned word keeps the most negative value defined: it comes out
          // unchanged instead of overflowing a signed type.
          if (atom == DW_OP_abs) a = static_cast<int64_t>(a) < 0 ? -a : a;
          if (atom == DW_OP_neg) a = -a;
          if (atom == DW_OP_not) a = ~a;
          stack.push_back(a);
          break;
        case DW_OP_and: case DW_OP_or: case DW_OP_xor: case DW_OP_plus: case DW_OP_minus: case DW_OP_mul:
        case DW_OP_div: case DW_OP_mod: case DW_OP_shl: case DW_OP_shr: case DW_OP_shra:
        case DW_OP_eq: case DW_OP_ne: case DW_OP_lt: case DW_OP_le: case DW_OP_gt: case DW_OP_ge: {
          // The top is the right operand: pushing 10, then 3, then DW_OP_minus gives 7.
          if (!pop(&b) || !pop(&a)) return std::nullopt;
          const int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
          uint64_t r = 0;
          switch (atom) {
            case DW_OP_and: r = a & b; break;
            case DW_OP_or: r = a | b; break;
            case DW_OP_xor: r = a ^ b; break;
            case DW_OP_plus: r = a + b; break;
            case DW_OP_minus: r = a - b; break;
            case DW_OP_mul: r = a * b; break;
            case DW_OP_div:
              // Division is signed, and INT64_MIN / -1 does not fit in 64 bits, so it is refused
              // like a zero divisor. The modulo below works on the unsigned words and has no such
              // case.
              if (b == 0 || (sa == INT64_MIN && sb == -1)) return std::nullopt;
              r = static_cast<uint64_t>(sa / sb);
              break;
            case DW_OP_mod:
              if (b == 0) return std::nullopt;
              r = a % b;
              break;
            // C++ leaves a shift by 64 or more undefined, so the result is spelled out: 0 here,
            // and copies of the sign bit for DW_OP_shra.
            case DW_OP_shl: r = b >= 64 ? 0 : a << b; break;
            case DW_OP_shr: r = b >= 64 ? 0 : a >> b; break;
            case DW_OP_shra: r = static_cast<uint64_t>(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b); break;
            case DW_OP_eq: r = sa == sb; break;
            case DW_OP_ne: r = sa != sb; break;
            case DW_OP_lt: r = sa < sb; break;
            case DW_OP_le: r = sa <= sb; break;
            case DW_OP_gt: r = sa > sb; break;
            case DW_OP_ge: r = sa >= sb; break;
          }
          stack.push_back(r);
          break;
        }
        case DW_OP_skip:
        case DW_OP_bra: {
          if (atom == DW_OP_bra) {
            if (!pop(&a)) return std::nullopt;
            if (a == 0) break;
          }
          // The target is a byte offset (after this 3-byte operation); find
          // the operation that starts there.
          const uint64_t target = op.offset + 3 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(op.number)));
          size_t next = count;
          for (size_t j = 0; j < count; ++j) {
            if (ops[j].offset == target) next = j;
          }
          // No operation there: a jump past the last one ends the expression.
          if (next == count && target <= ops[count - 1].offset) return std::nullopt;
          i = next - 1;  // the loop's ++i lands on it (wrapping from 0 is fine)
          break;
        }
        case DW_OP_nop:
          break;
        case DW_OP_stack_value:
          result.isValue = true;
          break;
        default:
          return std::nullopt;
      }
    }
  }
  if (stack.empty()) return std::nullopt;
  // Values beneath the top are ignored. The width test below also keeps the shift under 64 bits,
  // since shifting by 64 is undefined.
  result.value = stack.back();
  // x86 addresses wrap at 32 bits: "esp - 4" of esp 0 is 0xFFFFFFFC.
  if (addressSize < 8) result.value &= (uint64_t{1} << (8 * addressSize)) - 1;
  return result;
}

}  // namespace crash::stackwalk
