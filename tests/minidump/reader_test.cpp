// The reader must refuse damaged and hostile files with an error, never read
// outside them (the sanitizer build turns any such read into a failure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tools/dumpinfo/minidump_reader.h"

namespace crash {
namespace {

namespace fs = std::filesystem;
using dumpinfo::MinidumpReader;

void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  std::memcpy(b->data() + at, &v, 4);
}
void Put64(std::vector<uint8_t>* b, size_t at, uint64_t v) {
  if (b->size() < at + 8) b->resize(at + 8);
  std::memcpy(b->data() + at, &v, 8);
}

// A small valid dump: header, directory of 3 streams (thread list with one
// thread, module list with one module, memory64 list with one range).
struct Layout {
  static constexpr size_t kDirectory = 32;
  static constexpr size_t kThreadList = 80;    // 4 + 48
  static constexpr size_t kContext = 160;      // 1232 bytes
  static constexpr size_t kModuleList = 1400;  // 4 + 108
  static constexpr size_t kName = 1520;        // "a/b" as UTF-16
  static constexpr size_t kMemory64 = 1540;    // 16 + 16
  static constexpr size_t kData = 1576;        // 64 bytes of memory
};

std::vector<uint8_t> ValidDump() {
  std::vector<uint8_t> b(Layout::kData + 64);
  Put32(&b, 0, 0x504D444D);
  Put32(&b, 4, 0xA793);
  Put32(&b, 8, 3);
  Put32(&b, 12, Layout::kDirectory);
  const uint32_t dir[3][3] = {{3, 52, Layout::kThreadList}, {4, 112, Layout::kModuleList}, {9, 32, Layout::kMemory64}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Put32(&b, Layout::kDirectory + i * 12 + j * 4, dir[i][j]);
  Put32(&b, Layout::kThreadList, 1);
  Put32(&b, Layout::kThreadList + 4, 4242);
  Put64(&b, Layout::kThreadList + 4 + 24, 0x1000);
  Put32(&b, Layout::kThreadList + 4 + 32, 64);
  Put32(&b, Layout::kThreadList + 4 + 36, Layout::kData);
  Put32(&b, Layout::kThreadList + 4 + 40, 1232);
  Put32(&b, Layout::kThreadList + 4 + 44, Layout::kContext);
  Put32(&b, Layout::kContext + 0x30, 0x0010000F);
  Put64(&b, Layout::kContext + 0xF8, 0xABCDEF);
  Put32(&b, Layout::kModuleList, 1);
  Put64(&b, Layout::kModuleList + 4, 0x400000);
  Put32(&b, Layout::kModuleList + 4 + 8, 0x1000);
  Put32(&b, Layout::kModuleList + 4 + 20, Layout::kName);
  Put32(&b, Layout::kName, 6);
  b[Layout::kName + 4] = 'a';
  b[Layout::kName + 6] = '/';
  b[Layout::kName + 8] = 'b';
  Put64(&b, Layout::kMemory64, 1);
  Put64(&b, Layout::kMemory64 + 8, Layout::kData);
  Put64(&b, Layout::kMemory64 + 16, 0x1000);
  Put64(&b, Layout::kMemory64 + 24, 64);
  for (int i = 0; i < 64; ++i) b[Layout::kData + i] = static_cast<uint8_t>(i);
  return b;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (fs::temp_directory_path() / ("reader-test-" + std::to_string(::getpid()) + ".dmp")).string(); }
  void TearDown() override { fs::remove(path_); }

  bool OpenBytes(const std::vector<uint8_t>& bytes, MinidumpReader* reader, std::string* error) {
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    return reader->Open(path_, error);
  }

  std::string path_;
};

TEST_F(ReaderTest, ReadsAWellFormedDump) {
  MinidumpReader r;
  std::string error;
  ASSERT_TRUE(OpenBytes(ValidDump(), &r, &error)) << error;
  ASSERT_EQ(r.threads().size(), 1u);
  EXPECT_EQ(r.threads()[0].id, 4242u);
  EXPECT_EQ(r.threads()[0].registers.rip, 0xABCDEFu);
  ASSERT_EQ(r.modules().size(), 1u);
  EXPECT_EQ(r.modules()[0].path, "a/b");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(r.ReadMemory(0x1010, 4, &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{16, 17, 18, 19}));
  EXPECT_FALSE(r.ReadMemory(0x103E, 4, &bytes)) << "past the range's end";
  EXPECT_FALSE(r.ReadMemory(0xFFFFFFFFFFFFFFFEull, 4, &bytes));
}

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>*)> apply;
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

class DamagedDumpTest : public ReaderTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDumpTest, IsRefusedWithAReason) {
  std::vector<uint8_t> bytes = ValidDump();
  GetParam().apply(&bytes);
  MinidumpReader r;
  std::string error;
  EXPECT_FALSE(OpenBytes(bytes, &r, &error));
  EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedDumpTest,
    ::testing::Values(
        Damage{"empty", [](auto* b) { b->clear(); }},
        Damage{"short_header", [](auto* b) { b->resize(20); }},
        Damage{"bad_signature", [](auto* b) { (*b)[0] = 'X'; }},
        Damage{"bad_version", [](auto* b) { Put32(b, 4, 0x1234); }},
        Damage{"directory_past_end", [](auto* b) { Put32(b, 12, 0xFFFFFFF0); }},
        Damage{"huge_stream_count", [](auto* b) { Put32(b, 8, 0xFFFFFFFF); }},
        Damage{"stream_past_end", [](auto* b) { Put32(b, Layout::kDirectory + 4, 0x7FFFFFFF); }},
        Damage{"duplicate_type", [](auto* b) { Put32(b, Layout::kDirectory + 12, 3); }},
        Damage{"thread_count_too_big", [](auto* b) { Put32(b, Layout::kThreadList, 0x10000000); }},
        Damage{"thread_stack_past_end", [](auto* b) { Put32(b, Layout::kThreadList + 4 + 36, 0xFFFFFFF0); }},
        Damage{"context_too_small", [](auto* b) { Put32(b, Layout::kThreadList + 4 + 40, 16); }},
        Damage{"context_past_end", [](auto* b) { Put32(b, Layout::kThreadList + 4 + 44, 0xFFFFFF00); }},
        Damage{"module_name_past_end", [](auto* b) { Put32(b, Layout::kModuleList + 4 + 20, 0xFFFFFFFE); }},
        Damage{"module_name_odd_length", [](auto* b) { Put32(b, Layout::kName, 5); }},
        Damage{"module_name_huge", [](auto* b) { Put32(b, Layout::kName, 0xFFFFFFFE); }},
        Damage{"memory64_count_huge", [](auto* b) { Put64(b, Layout::kMemory64, 0x1000000000000000ull); }},
        Damage{"memory64_data_past_end", [](auto* b) { Put64(b, Layout::kMemory64 + 24, 0xFFFFFFFFFFFFFF00ull); }},
        Damage{"memory64_base_past_end", [](auto* b) { Put64(b, Layout::kMemory64 + 8, 0xFFFFFFFFFFFFFFF0ull); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Random damage to a valid dump: whatever the reader makes of it, it must not
// read out of bounds or crash.
TEST_F(ReaderTest, SurvivesRandomDamage) {
  const std::vector<uint8_t> valid = ValidDump();
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes = valid;
    int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    if (round % 5 == 0) bytes.resize(random() % bytes.size());
    MinidumpReader r;
    std::string error;
    if (OpenBytes(bytes, &r, &error)) {
      std::vector<uint8_t> out;
      for (const auto& m : r.memory()) r.ReadMemory(m.start, static_cast<size_t>(std::min<uint64_t>(m.size, 64)), &out);
      (void)dumpinfo::DescribeText(r);
      (void)dumpinfo::DescribeJson(r);
    }
  }
}

}  // namespace
}  // namespace crash
