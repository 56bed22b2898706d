// The walker on stacks made to trap it: every word looks like a return
// address, a frame-pointer chain loops onto itself, the stack pointer sits at
// the end of the dump's memory or outside it. Each walk ends within the frame
// limit, every frame's stack pointer lies above the one before it, and no read
// leaves the dump's memory (the memory past it is simply not in the file).
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/stackwalk/stackwalk.h"

namespace crash::stackwalk {
namespace {

constexpr uint64_t kModuleBase = 0x400000, kModuleSize = 0x10000;
constexpr uint64_t kStackStart = 0x7000;
constexpr size_t kStackBytes = 4096;

void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }
void Put64(std::vector<uint8_t>* b, size_t at, uint64_t v) { std::memcpy(b->data() + at, &v, 8); }

struct Registers {
  uint64_t rip = kModuleBase + 0x100, rsp = kStackStart, rbp = 0;
};

// A dump of one thread with the given stack, and one module at `modulePath`
// (with a build id when one is given); `tinyRanges` more memory ranges of 16
// bytes each, listed before the stack's, lie above it, all of one copy of
// bytes in the file.
std::vector<uint8_t> MakeDump(const Registers& registers, const std::vector<uint64_t>& stackWords,
                              const std::string& modulePath = "/nowhere", const std::vector<uint8_t>& buildId = {},
                              uint32_t tinyRanges = 0) {
  std::vector<uint8_t> b(32);
  std::vector<std::array<uint32_t, 3>> directory;
  auto append = [&b](const std::vector<uint8_t>& bytes) {
    while (b.size() % 8) b.push_back(0);
    const auto at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), bytes.begin(), bytes.end());
    return at;
  };
  std::vector<uint8_t> stack(kStackBytes);
  for (size_t i = 0; i < stackWords.size() && i < kStackBytes / 8; ++i) Put64(&stack, 8 * i, stackWords[i]);
  const uint32_t stackRva = append(stack);
  std::vector<uint8_t> context(1232);
  Put32(&context, 0x30, 0x0010000B);
  // CONTEXT order: rax rcx rdx rbx rsp rbp rsi rdi r8..r15, then rip.
  Put64(&context, 0x78 + 8 * 4, registers.rsp);
  Put64(&context, 0x78 + 8 * 5, registers.rbp);
  Put64(&context, 0x78 + 8 * 16, registers.rip);
  const uint32_t contextRva = append(context);
  std::vector<uint8_t> threads(4 + 48);
  Put32(&threads, 0, 1);
  Put32(&threads, 4, 77);
  Put64(&threads, 4 + 24, kStackStart);
  Put32(&threads, 4 + 32, kStackBytes);
  Put32(&threads, 4 + 36, stackRva);
  Put32(&threads, 4 + 40, 1232);
  Put32(&threads, 4 + 44, contextRva);
  directory.push_back({3, static_cast<uint32_t>(threads.size()), append(threads)});
  std::vector<uint8_t> name(4);
  Put32(&name, 0, static_cast<uint32_t>(2 * modulePath.size()));
  for (char c : modulePath) name.insert(name.end(), {static_cast<uint8_t>(c), 0});
  const uint32_t nameRva = append(name);
  std::vector<uint8_t> codeView(4);
  Put32(&codeView, 0, 0x4270454C);  // a build-id record
  codeView.insert(codeView.end(), buildId.begin(), buildId.end());
  const uint32_t codeViewRva = append(codeView);
  std::vector<uint8_t> modules(4 + 108);
  Put32(&modules, 0, 1);
  Put64(&modules, 4, kModuleBase);
  Put32(&modules, 4 + 8, kModuleSize);
  Put32(&modules, 4 + 20, nameRva);
  if (!buildId.empty()) {
    Put32(&modules, 4 + 76, static_cast<uint32_t>(codeView.size()));
    Put32(&modules, 4 + 80, codeViewRva);
  }
  directory.push_back({4, static_cast<uint32_t>(modules.size()), append(modules)});
  const uint32_t tinyRva = append(std::vector<uint8_t>(16, 0x41));
  std::vector<uint8_t> memory(4 + 16 * (1 + size_t{tinyRanges}));
  Put32(&memory, 0, 1 + tinyRanges);
  for (uint32_t i = 0; i < tinyRanges; ++i) {  // every 32 bytes from the stack's end up
    const size_t at = 4 + 16 * size_t{i};
    Put64(&memory, at, kStackStart + kStackBytes + 32 * uint64_t{i});
    Put32(&memory, at + 8, 16);
    Put32(&memory, at + 12, tinyRva);
  }
  const size_t stackEntry = 4 + 16 * size_t{tinyRanges};
  Put64(&memory, stackEntry, kStackStart);
  Put32(&memory, stackEntry + 8, kStackBytes);
  Put32(&memory, stackEntry + 12, stackRva);
  directory.push_back({5, static_cast<uint32_t>(memory.size()), append(memory)});
  while (b.size() % 8) b.push_back(0);
  const auto directoryRva = static_cast<uint32_t>(b.size());
  for (const auto& entry : directory) {
    for (uint32_t v : entry) {
      b.resize(b.size() + 4);
      Put32(&b, b.size() - 4, v);
    }
  }
  Put32(&b, 0, 0x504D444D);
  Put32(&b, 4, 0xA793);
  Put32(&b, 8, static_cast<uint32_t>(directory.size()));
  Put32(&b, 12, directoryRva);
  return b;
}

struct Trap {
  const char* name;
  Registers registers;
  std::function<std::vector<uint64_t>()> stack;
  size_t minFrames, maxFrames;
  bool cut;  // said to stop at the frame limit
};

TEST(HostileStack, EveryWalkEndsWithinItsLimitAndItsStackPointersGrow) {
  const uint64_t code = kModuleBase + 0x200;
  const Trap traps[] = {
      {"every word looks like a return address", {}, [&] { return std::vector<uint64_t>(kStackBytes / 8, code); },
       64, 64, true},
      {"a frame-pointer chain that loops onto itself", {kModuleBase + 0x100, kStackStart, kStackStart},
       [&] { return std::vector<uint64_t>{kStackStart, code, kStackStart, code}; }, 2, 64, false},
      {"a frame pointer below the stack pointer", {kModuleBase + 0x100, kStackStart + 64, kStackStart},
       [&] { return std::vector<uint64_t>{kStackStart, code}; }, 1, 64, false},
      {"the stack pointer at the end of the memory", {kModuleBase + 0x100, kStackStart + kStackBytes - 4, 0},
       [&] { return std::vector<uint64_t>(kStackBytes / 8, code); }, 1, 1, false},
      {"the stack pointer outside the memory", {kModuleBase + 0x100, 0xFFFFFFFFFFFFFFF8ull, 0xFFFFFFFFFFFFFFF0ull},
       [&] { return std::vector<uint64_t>{}; }, 1, 1, false},
      {"a pc outside every module, nothing on the stack", {0x10, kStackStart, 0},
       [&] { return std::vector<uint64_t>{}; }, 1, 1, false},
  };
  const std::string path = ::testing::TempDir() + "hostile-" + std::to_string(::getpid()) + ".dmp";
  for (const Trap& trap : traps) {
    SCOPED_TRACE(trap.name);
    const std::vector<uint8_t> bytes = MakeDump(trap.registers, trap.stack());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    dumpinfo::MinidumpReader dump;
    std::string error;
    ASSERT_TRUE(dump.Open(path, &error)) << error;
    SymbolOptions options;
    options.useDebuginfod = false;
    options.maxFrames = 64;
    StackWalker walker(dump, options);
    const std::vector<Frame> frames = walker.WalkThread(0);
    EXPECT_GE(frames.size(), trap.minFrames);
    EXPECT_LE(frames.size(), trap.maxFrames);
    EXPECT_EQ(walker.LastWalkCut(), trap.cut ? "the walk stopped at its limit of 64 frames" : "");
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_GT(frames[i].sp, frames[i - 1].sp) << "frame " << i;
      EXPECT_EQ(frames[i].module, "nowhere") << "frame " << i;
    }
  }
  std::filesystem::remove(path);
}

// Memory lists of many small ranges (a dump made to slow each read down):
// the walk finds the stack's words among them as it does alone.
TEST(HostileStack, ManySmallRangesBeforeTheStackChangeNoFrame) {
  const uint64_t code = kModuleBase + 0x200;
  const std::vector<uint64_t> bait(kStackBytes / 8, code);
  const std::string path = ::testing::TempDir() + "hostile-ranges-" + std::to_string(::getpid()) + ".dmp";
  std::vector<std::vector<Frame>> walks;
  for (uint32_t tinyRanges : {0u, 100000u}) {
    const std::vector<uint8_t> bytes = MakeDump(Registers{}, bait, "/nowhere", {}, tinyRanges);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    dumpinfo::MinidumpReader dump;
    std::string error;
    ASSERT_TRUE(dump.Open(path, &error)) << error;
    ASSERT_EQ(dump.memory().size(), 1u + tinyRanges);
    SymbolOptions options;
    options.useDebuginfod = false;
    walks.push_back(WalkThread(dump, 0, options));
  }
  std::filesystem::remove(path);
  ASSERT_EQ(walks[0].size(), walks[1].size());
  EXPECT_GT(walks[0].size(), 100u);
  for (size_t i = 0; i < walks[0].size(); ++i) {
    EXPECT_EQ(walks[1][i].pc, walks[0][i].pc) << "frame " << i;
    EXPECT_EQ(walks[1][i].sp, walks[0][i].sp) << "frame " << i;
  }
}

// A module path that names a FIFO (nobody writes to it) or a device: the
// walker looks for the module's file there and must neither block nor read
// from it, with a build id (an ELF module) or without (a Windows one).
TEST(HostileStack, AModulePathThatIsNoRegularFileIsPassedOver) {
  const std::string fifo = ::testing::TempDir() + "hostile-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string path = ::testing::TempDir() + "hostile-fifo-" + std::to_string(::getpid()) + ".dmp";
  for (const std::string& module : {fifo, std::string("/dev/zero")}) {
    for (const std::vector<uint8_t>& buildId : {std::vector<uint8_t>{}, std::vector<uint8_t>(20, 0xAB)}) {
      SCOPED_TRACE(module + (buildId.empty() ? " without a build id" : " with a build id"));
      const std::vector<uint8_t> bytes = MakeDump(Registers{}, {kModuleBase + 0x200}, module, buildId);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      dumpinfo::MinidumpReader dump;
      std::string error;
      ASSERT_TRUE(dump.Open(path, &error)) << error;
      SymbolOptions options;
      options.useDebuginfod = false;
      StackWalker walker(dump, options);
      const std::vector<Frame> frames = walker.WalkThread(0);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames[0].function, "");
      EXPECT_EQ(walker.ModuleFileNotes(), std::vector<std::string>{std::filesystem::path(module).filename().string() + ": no file"});
    }
  }
  std::filesystem::remove(path);
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace crash::stackwalk
