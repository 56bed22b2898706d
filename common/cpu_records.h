// The exception record and the x86-64 CPU context as a client keeps them for
// the server and as a minidump holds them: one layout for the clients, the
// server and the dump writer. Packed to 4 bytes like the minidump format;
// little-endian, so copying a struct is writing it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace crash::cpu {

static_assert(std::endian::native == std::endian::little, "the records are copied as little-endian structs");

constexpr uint32_t kContextAmd64 = 0x00100000;
// Control, integer, segments and floating point.
constexpr uint32_t kContextAmd64Filled = 0x0010000F;
constexpr uint32_t kExceptionMaximumParameters = 15;

#pragma pack(push, 4)

struct ExceptionRecord {
  uint32_t exceptionCode;
  uint32_t exceptionFlags;
  uint64_t exceptionRecord;
  uint64_t exceptionAddress;
  uint32_t numberParameters;
  uint32_t unusedAlignment;
  uint64_t exceptionInformation[kExceptionMaximumParameters];
};
static_assert(sizeof(ExceptionRecord) == 152);
static_assert(offsetof(ExceptionRecord, exceptionAddress) == 16);
static_assert(offsetof(ExceptionRecord, numberParameters) == 24);
static_assert(offsetof(ExceptionRecord, exceptionInformation) == 32);

struct ContextAmd64 {
  uint64_t pHome[6];
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
  uint32_t eFlags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t fltSave[512];
  uint8_t vectorRegister[26 * 16];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, contextFlags) == 0x30);
static_assert(offsetof(ContextAmd64, mxCsr) == 0x34);
static_assert(offsetof(ContextAmd64, segCs) == 0x38);
static_assert(offsetof(ContextAmd64, segFs) == 0x3E);
static_assert(offsetof(ContextAmd64, segGs) == 0x40);
static_assert(offsetof(ContextAmd64, segSs) == 0x42);
static_assert(offsetof(ContextAmd64, eFlags) == 0x44);
static_assert(offsetof(ContextAmd64, dr0) == 0x48);
static_assert(offsetof(ContextAmd64, rax) == 0x78);
static_assert(offsetof(ContextAmd64, rsp) == 0x98);
static_assert(offsetof(ContextAmd64, rip) == 0xF8);
static_assert(offsetof(ContextAmd64, fltSave) == 0x100);
static_assert(offsetof(ContextAmd64, vectorRegister) == 0x300);
static_assert(offsetof(ContextAmd64, vectorControl) == 0x4A0);

#pragma pack(pop)

}  // namespace crash::cpu
