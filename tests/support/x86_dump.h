// Small synthetic x86 (32-bit) Windows minidumps for the readers' and the
// walker's tests: one thread whose stack the test lays out word by word, its
// x86 CONTEXT (0x2CC bytes) in the thread list and the exception stream, the
// modules the test names, and a system-information stream of the CPU the test
// chooses (or none).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace crash::testing {

// Builds a complete dump file in memory from plain fields that a test sets. Bytes() grows one
// buffer: data blocks go in first and give back their file offsets, the stream bodies store those
// offsets, and the directory and header are filled in last, once the positions are known. The
// thread record and the exception stream point at one shared context, the thread record and the
// memory list at one shared copy of the stack. Building changes no field, so a test can alter one
// and build again.
struct X86DumpModule {
  uint32_t base = 0, size = 0, timeDateStamp = 0;
  std::string path;
};

struct X86Dump {
  bool systemInfo = true;
  uint16_t architecture = 0;  // 0 x86, 9 x86-64, 12 ARM64
  uint32_t contextSize = 0x2CC;
  uint32_t threadId = 0x51C;
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
  uint32_t eip = 0, esp = 0, ebp = 0, eflags = 0x10246;
  uint16_t cs = 0x23, ss = 0x2B, ds = 0x2B, es = 0x2B, fs = 0x53, gs = 0x2B;
  std::vector<uint32_t> stack;  // the words from esp up
  std::vector<X86DumpModule> modules;
  uint32_t exceptionCode = 0xC0000005;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b(32);
    std::vector<uint32_t> directory;
    // Pads to a multiple of 8 before taking the offset, so each block starts aligned. A three-word
    // stack lies at 32 and ends at 44; the context after it then starts at 48.
    auto append = [&b](const std::vector<uint8_t>& bytes) {
      while (b.size() % 8) b.push_back(0);
      const auto at = static_cast<uint32_t>(b.size());
      b.insert(b.end(), bytes.begin(), bytes.end());
      return at;
    };
    auto stream = [&](uint32_t type, const std::vector<uint8_t>& body) {
      directory.insert(directory.end(), {type, static_cast<uint32_t>(body.size()), append(body)});
    };
    // The length counts bytes without the terminator: "ab" gives 4, then 61 00 62 00 and two zero
    // bytes. Each char is merely widened to 16 bits, so only ASCII text comes out right.
    auto text = [&](const std::string& s) {
      std::vector<uint8_t> t(4);
      Put32(&t, 0, static_cast<uint32_t>(2 * s.size()));
      for (char c : s) t.insert(t.end(), {static_cast<uint8_t>(c), 0});
      t.insert(t.end(), {0, 0});
      return append(t);
    };
    std::vector<uint8_t> stackBytes(4 * stack.size());
    for (size_t i = 0; i < stack.size(); ++i) Put32(&stackBytes, 4 * i, stack[i]);
    const uint32_t stackRva = append(stackBytes);
    std::vector<uint8_t> context(contextSize);
    // The last register, ss at 0xC8, ends at 0xCC. A smaller context stays all zero, because
    // writing the registers would run past its end.
    if (contextSize >= 0xCC) {
      Put32(&context, 0x00, 0x0001003F);
      const uint32_t words[][2] = {{0x8C, gs},  {0x90, fs},  {0x94, es},  {0x98, ds},     {0x9C, edi}, {0xA0, esi},
                                   {0xA4, ebx}, {0xA8, edx}, {0xAC, ecx}, {0xB0, eax},    {0xB4, ebp}, {0xB8, eip},
                                   {0xBC, cs},  {0xC0, eflags}, {0xC4, esp}, {0xC8, ss}};
      for (const auto& [at, value] : words) Put32(&context, at, value);
    }
    const uint32_t contextRva = append(context);
    if (systemInfo) {
      std::vector<uint8_t> info(56);
      Put16(&info, 0, architecture);
      Put16(&info, 2, 6);
      info[6] = 2;
      Put32(&info, 8, 10);
      Put32(&info, 16, 19045);
      Put32(&info, 20, 2);  // Windows NT
      Put32(&info, 24, text(""));
      stream(7, info);
    }
    std::vector<uint8_t> threads(4 + 48);
    Put32(&threads, 0, 1);
    Put32(&threads, 4, threadId);
    Put64(&threads, 4 + 24, esp);
    Put32(&threads, 4 + 32, static_cast<uint32_t>(stackBytes.size()));
    Put32(&threads, 4 + 36, stackRva);
    Put32(&threads, 4 + 40, contextSize);
    Put32(&threads, 4 + 44, contextRva);
    stream(3, threads);
    std::vector<uint8_t> list(4 + 108 * modules.size());
    Put32(&list, 0, static_cast<uint32_t>(modules.size()));
    for (size_t i = 0; i < modules.size(); ++i) {
      // Records are 108 bytes apart after the 4-byte count, so the second module starts at 112.
      const size_t at = 4 + 108 * i;
      Put64(&list, at, modules[i].base);
      Put32(&list, at + 8, modules[i].size);
      Put32(&list, at + 16, modules[i].timeDateStamp);
      Put32(&list, at + 20, text(modules[i].path));
    }
    stream(4, list);
    std::vector<uint8_t> memory(4 + 16);
    Put32(&memory, 0, 1);
    // Maps esp to the stack block: with esp 0x1000, stack[2] is found at address 0x1008.
    Put64(&memory, 4, esp);
    Put32(&memory, 12, static_cast<uint32_t>(stackBytes.size()));
    Put32(&memory, 16, stackRva);
    stream(5, memory);
    std::vector<uint8_t> exception(168);
    Put32(&exception, 0, threadId);
    Put32(&exception, 8, exceptionCode);
    Put64(&exception, 24, eip);
    Put32(&exception, 32, 2);
    Put64(&exception, 40, 0);  // a read
    Put64(&exception, 48, 0);  // of address 0
    Put32(&exception, 160, contextSize);
    Put32(&exception, 164, contextRva);
    stream(6, exception);
    while (b.size() % 8) b.push_back(0);
    const auto directoryRva = static_cast<uint32_t>(b.size());
    for (uint32_t v : directory) {
      // Put32 only overwrites, so the buffer grows first. Using append here would pad between the
      // words and break up the directory entries.
      b.resize(b.size() + 4);
      Put32(&b, b.size() - 4, v);
    }
    Put32(&b, 0, 0x504D444D);
    Put32(&b, 4, 0xA793);
    // Three words describe each stream: 15 words give 5 streams, or 12 give 4 without systemInfo.
    Put32(&b, 8, static_cast<uint32_t>(directory.size() / 3));
    Put32(&b, 12, directoryRva);
    return b;
  }

  // These helpers copy in the host's byte order and check no bounds: the vector must already cover
  // the whole value. memcpy also allows unaligned offsets, such as the 8-byte module base at 4.
  static void Put16(std::vector<uint8_t>* b, size_t at, uint16_t v) { std::memcpy(b->data() + at, &v, 2); }
  static void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }
  static void Put64(std::vector<uint8_t>* b, size_t at, uint64_t v) { std::memcpy(b->data() + at, &v, 8); }
};

}  // namespace crash::testing
