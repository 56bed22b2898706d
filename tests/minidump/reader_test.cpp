// The reader must refuse damaged and hostile files with an error, never read
// outside them (the sanitizer build turns any such read into a failure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/x86_dump.h"
#include "tools/dumpinfo/minidump_reader.h"

namespace crash {
namespace {

namespace fs = std::filesystem;
using dumpinfo::MinidumpReader;

// Builds minidumps as byte vectors, writes them to a temporary file and checks what MinidumpReader
// and the describing functions make of them. Put32 and Put64 patch fields into a buffer, growing
// it when needed; ValidDump uses them to lay out a small good dump, and most damage tests change a
// copy of it. WindowsDumpBuilder and X86Crash supply dumps with other layouts and registers. The
// ReaderTest fixture owns the file, and its OpenBytes is the step through which each dump reaches
// the reader.
void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  std::memcpy(b->data() + at, &v, 4);
}
// memcpy allows the unaligned offsets used here, such as a module's base at 1404, and stores the
// value in the host's byte order, which has to be little-endian to match the file format.
void Put64(std::vector<uint8_t>* b, size_t at, uint64_t v) {
  if (b->size() < at + 8) b->resize(at + 8);
  std::memcpy(b->data() + at, &v, 8);
}

// A small valid dump: header, directory of 3 streams (thread list with one
// thread, module list with one module, memory64 list with one range).
struct Layout {
  // The offsets must leave room for what lies between them. Three 12-byte entries end at 32 + 36 =
  // 68, which leaves exactly one more entry before the thread list at 80; the context ends at 160
  // + 1232 = 1392, before the module list at 1400. Moving one offset means checking its neighbours
  // and the tests that patch through these constants.
  static constexpr size_t kDirectory = 32;
  static constexpr size_t kThreadList = 80;    // 4 + 48
  static constexpr size_t kContext = 160;      // 1232 bytes
  static constexpr size_t kModuleList = 1400;  // 4 + 108
  static constexpr size_t kName = 1520;        // "a/b" as UTF-16
  static constexpr size_t kMemory64 = 1540;    // 16 + 16
  static constexpr size_t kData = 1576;        // 64 bytes of memory
};

std::vector<uint8_t> ValidDump() {
  // The vector starts zeroed, so a field that is not set below reads as zero, including the high
  // bytes of the UTF-16 name.
  std::vector<uint8_t> b(Layout::kData + 64);
  // In little-endian order these bytes spell "MDMP".
  Put32(&b, 0, 0x504D444D);
  Put32(&b, 4, 0xA793);
  Put32(&b, 8, 3);
  Put32(&b, 12, Layout::kDirectory);
  // Each row is a stream's type, size and file offset. The sizes are a count plus one record: 4 +
  // 48, 4 + 108, and 16 + 16 for the memory64 list, whose header also holds the data offset.
  const uint32_t dir[3][3] = {{3, 52, Layout::kThreadList}, {4, 112, Layout::kModuleList}, {9, 32, Layout::kMemory64}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Put32(&b, Layout::kDirectory + i * 12 + j * 4, dir[i][j]);
  Put32(&b, Layout::kThreadList, 1);
  Put32(&b, Layout::kThreadList + 4, 4242);
  // The thread's stack and the memory64 range below name the same address, 0x1000, and the same 64
  // bytes at kData.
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
  // The length counts bytes, not characters: three UTF-16 units make 6.
  Put32(&b, Layout::kName, 6);
  b[Layout::kName + 4] = 'a';
  b[Layout::kName + 6] = '/';
  b[Layout::kName + 8] = 'b';
  Put64(&b, Layout::kMemory64, 1);
  // A memory64 list has a single data offset; its ranges' bytes follow one another from there,
  // with no offset of their own.
  Put64(&b, Layout::kMemory64 + 8, Layout::kData);
  Put64(&b, Layout::kMemory64 + 16, 0x1000);
  Put64(&b, Layout::kMemory64 + 24, 64);
  // Byte i holds i, so a read at 0x1010 must give 16, 17, 18, 19.
  for (int i = 0; i < 64; ++i) b[Layout::kData + i] = static_cast<uint8_t>(i);
  return b;
}

class ReaderTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side from writing the same file; tests
  // within one process run in turn and can share the name.
  void SetUp() override { path_ = (fs::temp_directory_path() / ("reader-test-" + std::to_string(::getpid()) + ".dmp")).string(); }
  void TearDown() override { fs::remove(path_); }

  bool OpenBytes(const std::vector<uint8_t>& bytes, MinidumpReader* reader, std::string* error) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Open reads the file. Opening it truncates the file, so a shorter dump keeps no tail of a
    // longer one.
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
  // 0x103E + 4 is 0x1042, two bytes past the range's end at 0x1040. The read after it would wrap
  // round the address space to 2, so an end computed by plain addition would look small.
  EXPECT_FALSE(r.ReadMemory(0x103E, 4, &bytes)) << "past the range's end";
  EXPECT_FALSE(r.ReadMemory(0xFFFFFFFFFFFFFFFEull, 4, &bytes));
}

// A dump whose memory64 list holds the given ranges, in this order; every
// byte of process memory holds the low byte of its address plus 7, whichever
// range holds it, so a read shows whether its bytes are the right ones.
std::vector<uint8_t> DumpWithRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::vector<uint8_t> b = ValidDump();
  const size_t list = b.size();
  // The third directory entry is pointed at a new list appended after the valid dump. The old list
  // stays in the file unreferenced, and the thread's stack still uses the bytes at kData.
  Put32(&b, Layout::kDirectory + 2 * 12 + 4, static_cast<uint32_t>(16 + 16 * ranges.size()));
  Put32(&b, Layout::kDirectory + 2 * 12 + 8, static_cast<uint32_t>(list));
  const size_t data = list + 16 + 16 * ranges.size();
  Put64(&b, list, ranges.size());
  // Ranges are stored in list order, so range i begins at data plus the sizes of the ranges before
  // it; at tracks that sum.
  Put64(&b, list + 8, data);
  size_t at = data;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, size] = ranges[i];
    Put64(&b, list + 16 + 16 * i, start);
    Put64(&b, list + 16 + 16 * i + 8, size);
    b.resize(at + size);
    // The value depends on the address alone, so overlapping ranges agree: 0x1044 holds 0x4B in
    // both the large and the small one. A read that took the wrong file offset would show other
    // values.
    for (uint64_t k = 0; k < size; ++k) b[at + k] = static_cast<uint8_t>(start + k + 7);
    at += size;
  }
  return b;
}

struct MemoryRead {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t address;
  size_t size;
  bool found;
};

TEST_F(ReaderTest, FindsMemoryByHalvesWhateverTheRangesOrder) {
  std::vector<std::pair<uint64_t, uint64_t>> many;
  // Each 16-byte range is followed by a 48-byte gap. Number 1234 starts at 0xECB80, so 8 bytes
  // from offset 8 end exactly at its end, and offset 16 is the first byte of the gap.
  for (uint64_t i = 0; i < 2000; ++i) many.push_back({0x100000 - 0x40 * i, 16});  // falling starts
  // A read succeeds only if one range holds it whole, so 0x100C to 0x1014 fails although two
  // adjacent ranges cover it. At 0x10F0 the nearest start at or below is 0x1040, whose range ends
  // at 0x1050; the search must still find the large range from 0x1000. The range at the top of the
  // address space ends at 2^64, which wraps to 0 in 64 bits, so comparing against a computed end
  // would miss it.
  const MemoryRead reads[] = {
      {"the first byte", {{0x3000, 16}, {0x1000, 16}, {0x2000, 16}}, 0x1000, 1, true},
      {"the last bytes", {{0x3000, 16}, {0x1000, 16}, {0x2000, 16}}, 0x300C, 4, true},
      {"one past the end", {{0x3000, 16}, {0x1000, 16}, {0x2000, 16}}, 0x300D, 4, false},
      {"a gap", {{0x3000, 16}, {0x1000, 16}}, 0x2000, 1, false},
      {"below every range", {{0x3000, 16}}, 0x10, 1, false},
      {"above every range", {{0x3000, 16}}, 0xFFFFFFFFFFFFFFF0ull, 8, false},
      {"across two adjacent ranges", {{0x1000, 16}, {0x1010, 16}}, 0x100C, 8, false},
      {"a small range inside a large one", {{0x1000, 0x100}, {0x1040, 16}}, 0x1044, 8, true},
      {"the large range past the small one inside it", {{0x1000, 0x100}, {0x1040, 16}}, 0x10F0, 8, true},
      {"an empty range", {{0x1000, 0}, {0x2000, 16}}, 0x1000, 1, false},
      {"the top of the address space", {{0xFFFFFFFFFFFFFFF0ull, 16}}, 0xFFFFFFFFFFFFFFF8ull, 8, true},
      {"one range of 2000 given last to first", many, 0x100000 - 0x40 * 1234 + 8, 8, true},
      {"between two of 2000 ranges", many, 0x100000 - 0x40 * 1234 + 16, 1, false},
  };
  for (const MemoryRead& read : reads) {
    SCOPED_TRACE(read.name);
    MinidumpReader r;
    std::string error;
    ASSERT_TRUE(OpenBytes(DumpWithRanges(read.ranges), &r, &error)) << error;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(r.ReadMemory(read.address, read.size, &bytes), read.found);
    // FindMemory must agree with ReadMemory on whether the memory is there, since a caller may use
    // either.
    EXPECT_EQ(r.FindMemory(read.address, read.size) != nullptr, read.found);
    if (!read.found) continue;
    ASSERT_EQ(bytes.size(), read.size);
    for (size_t k = 0; k < read.size; ++k) EXPECT_EQ(bytes[k], static_cast<uint8_t>(read.address + k + 7)) << k;
  }
}

// A dump shaped as dbghelp writes one for a 64-bit Windows process, built
// byte by byte: every register has its own value, so a field read at the
// wrong offset shows; objects sit at odd offsets, as dbghelp puts them.
class WindowsDumpBuilder {
 public:
  static constexpr uint64_t kExeBase = 0x140000000;

  // Objects are appended before the records that refer to them, because a record needs the offset
  // that Append returned. The parameters go into the exception record, which has room for 15 of
  // them before the context's size at 160.
  std::vector<uint8_t> Build(uint32_t exceptionCode, std::vector<uint64_t> parameters) {
    // Keeps room for the header, which is filled in last, once the directory's offset and entry
    // count are known.
    b_.assign(32, 0);
    const uint32_t csd = String(u"Service Pack 1");
    std::vector<uint8_t> system(56);
    Put16(&system, 0, 9);   // AMD64
    Put16(&system, 2, 6);   // processor level
    Put16(&system, 4, 0x9E0A);
    system[6] = 4;          // processors
    system[7] = 1;          // workstation
    Put32(&system, 8, 10);
    Put32(&system, 12, 0);
    Put32(&system, 16, 19045);
    Put32(&system, 20, 2);  // VER_PLATFORM_WIN32_NT
    Put32(&system, 24, csd);
    Put16(&system, 28, 0x100);
    Stream(7, system);

    // The thread's context is biased by 0x100 and the exception's is not, so their rip values,
    // 0x1280 and 0x1180, tell which of the two was read.
    const uint32_t threadContext = Context(0x100);
    const uint32_t stack = Append(std::vector<uint8_t>(64, 0xAB));
    std::vector<uint8_t> threads(4 + 48);
    Put32(&threads, 0, 1);
    Put32(&threads, 4, 0x1A2C);
    Put32(&threads, 8, 1);                 // suspend count
    // The thread record starts after the 4-byte count, so offsets here are the record's own plus
    // 4: the TEB at 16 becomes 20. The module list below is shifted in the same way.
    Put64(&threads, 20, 0x7FF6DEAD0000);   // TEB
    Put64(&threads, 28, 0x5FF000);
    Put32(&threads, 36, 64);
    Put32(&threads, 40, stack);
    Put32(&threads, 44, 1232);
    Put32(&threads, 48, threadContext);
    Stream(3, threads);

    // Holds characters outside ASCII and one outside the 16-bit range, which takes two UTF-16
    // units, so a reader that converts unit by unit would get the path wrong.
    const uint32_t name = String(u"C:\\Programme\\Gr\u00FC\u00DFe \U0001F642\\app.exe");
    // A CodeView record: the signature, 16 GUID bytes, a 4-byte age and the NUL-terminated name of
    // the debug file.
    std::vector<uint8_t> cv = {'R', 'S', 'D', 'S'};
    for (uint8_t i = 0; i < 16; ++i) cv.push_back(static_cast<uint8_t>(0x10 + i));  // GUID
    cv.insert(cv.end(), {3, 0, 0, 0});                                                 // age
    for (char c : std::string("app.pdb")) cv.push_back(static_cast<uint8_t>(c));
    cv.push_back(0);
    const uint32_t cvRva = Append(cv);
    std::vector<uint8_t> modules(4 + 108);
    Put32(&modules, 0, 1);
    Put64(&modules, 4, kExeBase);
    Put32(&modules, 12, 0x20000);
    Put32(&modules, 16, 0x3A5F1);       // checksum
    Put32(&modules, 20, 0x65000000);    // time stamp
    Put32(&modules, 24, name);
    Put32(&modules, 28, 0xFEEF04BD);    // VS_FIXEDFILEINFO
    Put32(&modules, 36, 0x00020003);    // file version 2.3
    Put32(&modules, 40, 0x00040005);    // .4.5
    Put32(&modules, 80, static_cast<uint32_t>(cv.size()));
    Put32(&modules, 84, cvRva);
    Stream(4, modules);

    const uint32_t faultContext = Context(0);
    std::vector<uint8_t> exception(168);
    Put32(&exception, 0, 0x1A2C);
    Put32(&exception, 8, exceptionCode);
    // Differs from the rip in the exception's context, so the printed address and rip cannot be
    // mistaken for each other.
    Put64(&exception, 24, kExeBase + 0x1744);
    Put32(&exception, 32, static_cast<uint32_t>(parameters.size()));
    for (size_t i = 0; i < parameters.size(); ++i) Put64(&exception, 40 + 8 * i, parameters[i]);
    Put32(&exception, 160, 1232);
    Put32(&exception, 164, faultContext);
    Stream(6, exception);

    std::vector<uint8_t> memory(4 + 16);
    Put32(&memory, 0, 1);
    Put64(&memory, 4, 0x5FF000);
    Put32(&memory, 12, 64);
    // The memory list points at the thread's stack bytes instead of holding a second copy. Unlike
    // a memory64 list, it gives each range its own offset.
    Put32(&memory, 16, stack);
    Stream(5, memory);

    std::vector<uint8_t> misc(24);
    Put32(&misc, 0, 24);
    // Flag 1 says that the process id that follows is valid.
    Put32(&misc, 4, 1);
    Put32(&misc, 8, 6060);
    Stream(15, misc);

    directory_.push_back({0, 0, 0});  // dbghelp leaves an unused entry at the end
    const uint32_t directory = Odd();
    for (const auto& e : directory_)
      for (uint32_t v : e) Put32(&b_, b_.size(), v);
    Put32(&b_, 0, 0x504D444D);
    Put32(&b_, 4, 0xA793);
    // The unused last entry counts too, so the reader meets an entry of type 0 and size 0 and must
    // not refuse the dump for it.
    Put32(&b_, 8, static_cast<uint32_t>(directory_.size()));
    Put32(&b_, 12, directory);
    return b_;
  }

 private:
  // Unlike Put32 it never grows the buffer; the caller must have sized it to hold at + 2 bytes.
  static void Put16(std::vector<uint8_t>* b, size_t at, uint16_t v) { std::memcpy(b->data() + at, &v, 2); }

  // The next object's offset: 2-aligned, never 4-aligned.
  uint32_t Odd() {
    while (b_.size() % 4 != 2) b_.push_back(0);
    return static_cast<uint32_t>(b_.size());
  }
  uint32_t Append(const std::vector<uint8_t>& bytes) {
    const uint32_t at = Odd();
    b_.insert(b_.end(), bytes.begin(), bytes.end());
    return at;
  }
  void Stream(uint32_t type, const std::vector<uint8_t>& body) {
    // Append pads first and returns the offset after the padding, so the entry points at the body
    // itself; the recorded size leaves the padding out.
    directory_.push_back({type, static_cast<uint32_t>(body.size()), Append(body)});
  }
  // A MINIDUMP_STRING without its terminating NUL: the reader must not need
  // it (wine's dbghelp leaves it out after the service-pack text).
  uint32_t String(const std::u16string& text) {
    std::vector<uint8_t> bytes(4);
    Put32(&bytes, 0, static_cast<uint32_t>(text.size() * 2));
    // Each unit goes out low byte first, as UTF-16LE. A surrogate pair is two units and adds 4 to
    // the length.
    for (char16_t c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    return Append(bytes);
  }
  // An AMD64 CONTEXT whose registers hold 0x1100 + 8 * their index (rax
  // first, rip last), plus `bias`.
  uint32_t Context(uint64_t bias) {
    std::vector<uint8_t> c(1232);
    Put32(&c, 0x30, 0x0010005F);
    const uint16_t segments[] = {0x33, 0x2B, 0x2B, 0x53, 0x2B, 0x2B};  // cs ds es fs gs ss
    for (int i = 0; i < 6; ++i) Put16(&c, 0x38 + 2 * i, segments[i]);
    Put32(&c, 0x44, 0x10246);
    // Seventeen 8-byte registers from 0x78 put rip at 0x78 + 8 * 16 = 0xF8, the offset ValidDump
    // uses. The fourth, rbx, holds 0x1118.
    for (int i = 0; i < 17; ++i) Put64(&c, 0x78 + 8 * i, 0x1100 + 8 * i + bias);
    return Append(c);
  }

  // The file so far. It only grows while objects are added, so offsets already handed out stay
  // right.
  std::vector<uint8_t> b_;
  std::vector<std::array<uint32_t, 3>> directory_;
};

TEST_F(ReaderTest, ReadsAWindowsDumpAsDbghelpWritesIt) {
  MinidumpReader r;
  std::string error;
  ASSERT_TRUE(OpenBytes(WindowsDumpBuilder().Build(0xC0000005, {1, 0x40}), &r, &error)) << error;

  ASSERT_TRUE(r.systemInfo());
  EXPECT_EQ(r.systemInfo()->architecture, 9u);
  EXPECT_EQ(r.systemInfo()->platformId, 2u);
  EXPECT_EQ(r.systemInfo()->majorVersion, 10u);
  EXPECT_EQ(r.systemInfo()->buildNumber, 19045u);
  EXPECT_EQ(r.systemInfo()->csdVersion, "Service Pack 1");
  EXPECT_EQ(r.systemInfo()->productType, 1u);
  EXPECT_EQ(r.processId(), std::optional<uint32_t>(6060));

  ASSERT_EQ(r.threads().size(), 1u);
  const auto& t = r.threads()[0];
  EXPECT_EQ(t.id, 0x1A2Cu);
  EXPECT_EQ(t.suspendCount, 1u);
  EXPECT_EQ(t.teb, 0x7FF6DEAD0000u);
  EXPECT_EQ(t.registers.rip, 0x1100u + 8 * 16 + 0x100);

  ASSERT_EQ(r.modules().size(), 1u);
  const auto& m = r.modules()[0];
  EXPECT_EQ(m.path, "C:\\Programme\\Gr\u00FC\u00DFe \U0001F642\\app.exe") << "UTF-16 with a surrogate pair";
  EXPECT_EQ(m.fileVersion, "2.3.4.5");
  EXPECT_EQ(m.pdbName, "app.pdb");
  // The GUID's first three fields are little-endian numbers, so bytes 10 11 12 13 print as
  // 13121110, then 1514 and 1716; the last eight bytes keep their order, and the age, 3, ends the
  // id.
  EXPECT_EQ(m.debugId, "131211101514171618191A1B1C1D1E1F3");
  EXPECT_EQ(m.checksum, 0x3A5F1u);
  EXPECT_TRUE(m.buildId.empty());

  ASSERT_TRUE(r.exception());
  const auto& x = *r.exception();
  EXPECT_EQ(x.code, 0xC0000005u);
  const auto& g = x.registers;
  EXPECT_EQ(g.contextFlags, 0x0010005Fu);
  // The order is that of the CONTEXT record, where rcx, rdx and rbx follow rax; listing them
  // alphabetically would fail the index check below.
  const uint64_t inFileOrder[] = {g.rax, g.rcx, g.rdx, g.rbx, g.rsp, g.rbp, g.rsi, g.rdi, g.r8,
                                  g.r9,  g.r10, g.r11, g.r12, g.r13, g.r14, g.r15, g.rip};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(inFileOrder[i], 0x1100u + 8 * i) << "register " << i;
  EXPECT_EQ(g.eflags, 0x10246u);
  EXPECT_EQ(g.cs, 0x33u);
  EXPECT_EQ(g.fs, 0x53u);
  EXPECT_EQ(g.ss, 0x2Bu);

  const std::string text = dumpinfo::DescribeText(r);
  // The thread id appears in decimal, 0x1A2C being 6700, as does the JSON's exception code,
  // 3221225477 for 0xC0000005. Only these fragments are pinned, so output around them may change.
  for (const char* line :
       {"System: architecture 9 (x86-64), 4 processors, platform 0x2 (Windows NT), version 10.0.19045 (Service Pack 1), "
        "product 1 (workstation)\n",
        "Exception: code 0xc0000005 (EXCEPTION_ACCESS_VIOLATION) flags 0x0 address 0x140001744 thread 6700 rip 0x1180\n"
        "  access violation: write at 0x40\n  parameters: 0x1 0x40\n  registers: rax    0x0000000000001100",
        "      file version 2.3.4.5\n      debug file app.pdb id 131211101514171618191A1B1C1D1E1F3\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  const std::string json = dumpinfo::DescribeJson(r);
  for (const char* part : {"\"platformId\":2,\"platformName\":\"Windows NT\",\"version\":\"Service Pack 1\"",
                           "\"code\":3221225477,\"name\":\"EXCEPTION_ACCESS_VIOLATION\",\"isSignal\":false",
                           "\"parameters\":[\"0x1\",\"0x40\"],\"access\":{\"operation\":\"write\",\"address\":\"0x40\"}",
                           "\"rbx\":\"0x1118\"", "\"fileVersion\":\"2.3.4.5\",\"pdb\":\"app.pdb\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n---\n" << json;
  }
}

struct Fault {
  const char* name;
  uint32_t code;
  uint32_t platform;
  std::vector<uint64_t> parameters;
  const char* expected;  // "operation address", or "" for none
};

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class AccessFaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(AccessFaultTest, IsNamedOnlyForAccessFaultsWithTheirParameters) {
  dumpinfo::ExceptionInfo x;
  x.code = GetParam().code;
  x.numberParameters = static_cast<uint32_t>(GetParam().parameters.size());
  // Copies into the record's own parameter array without a bound, so a new case must not have more
  // parameters than that array holds.
  std::copy(GetParam().parameters.begin(), GetParam().parameters.end(), x.parameters);
  const auto fault = dumpinfo::AccessFaultOf(x, GetParam().platform);
  EXPECT_EQ(fault ? fault->operation + " " + std::to_string(fault->address) : std::string(), GetParam().expected);
}

// The first parameter is the operation and the second the address. 0, 1 and 8 have names, while 5
// is shown as its number rather than refused. An in-page error carries a third value, which must
// not disturb the first two. One parameter is too few to give an address, so no fault is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessFaultTest,
    ::testing::Values(Fault{"read", 0xC0000005, 2, {0, 16}, "read 16"},
                      Fault{"write", 0xC0000005, 2, {1, 64}, "write 64"},
                      Fault{"execute", 0xC0000005, 2, {8, 4096}, "execute 4096"},
                      Fault{"unknown_operation", 0xC0000005, 2, {5, 1}, "access 0x5 1"},
                      Fault{"in_page_error", 0xC0000006, 2, {0, 32, 0xC000009C}, "read 32"},
                      Fault{"too_few_parameters", 0xC0000005, 2, {1}, ""},
                      Fault{"other_exception", 0xC0000094, 2, {1, 64}, ""},
                      Fault{"linux_signal", 11, 0x8201, {1, 64}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>*)> apply;
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

// Takes the parameter through WithParamInterface because ReaderTest already derives from Test;
// TestWithParam would bring in a second Test base.
class DamagedDumpTest : public ReaderTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDumpTest, IsRefusedWithAReason) {
  std::vector<uint8_t> bytes = ValidDump();
  GetParam().apply(&bytes);
  MinidumpReader r;
  std::string error;
  EXPECT_FALSE(OpenBytes(bytes, &r, &error));
  EXPECT_FALSE(error.empty());
}

// Many values are picked to overflow a careless bounds check. 0x10000000 threads of 48 bytes make
// 0x300000000, which is 0 in 32 bits; 0x1000000000000000 ranges of 16 bytes make 2^64, which is 0
// in 64 bits. A memory64 base of 0xFFFFFFFFFFFFFFF0 plus 64 bytes wraps to 0x30. Such sums look
// small enough to fit, so the reader must compare against the space left instead.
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
        Damage{"module_debug_record_too_short",
               [](auto* b) {
                 // The file does hold more bytes at kData; it is the stated size of 8 that is too
                 // short, with room for the signature but not the 16-byte GUID.
                 Put32(b, Layout::kModuleList + 4 + 76, 8);
                 Put32(b, Layout::kModuleList + 4 + 80, Layout::kData);
                 Put32(b, Layout::kData, 0x53445352);  // "RSDS"
               }},
        Damage{"memory64_count_huge", [](auto* b) { Put64(b, Layout::kMemory64, 0x1000000000000000ull); }},
        Damage{"memory64_data_past_end", [](auto* b) { Put64(b, Layout::kMemory64 + 24, 0xFFFFFFFFFFFFFF00ull); }},
        Damage{"memory64_base_past_end", [](auto* b) { Put64(b, Layout::kMemory64 + 8, 0xFFFFFFFFFFFFFFF0ull); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A damaged optional stream is left out and named: the threads, modules and
// memory of the dump still read.
struct OptionalDamage {
  const char* name;
  uint32_t type;
  std::function<std::vector<uint8_t>()> body;
};

void PrintTo(const OptionalDamage& damage, std::ostream* os) { *os << damage.name; }

class DamagedOptionalStreamTest : public ReaderTest, public ::testing::WithParamInterface<OptionalDamage> {};

// Adds one damaged stream to the valid dump and expects Open to succeed. The dump has no other
// system, misc or handle stream, so those accessors must all stay empty, whichever of the three
// was damaged.
TEST_P(DamagedOptionalStreamTest, IsLeftOutAndNamedWhileTheRestReads) {
  std::vector<uint8_t> bytes = ValidDump();
  const std::vector<uint8_t> body = GetParam().body();
  const auto at = static_cast<uint32_t>(bytes.size());
  bytes.insert(bytes.end(), body.begin(), body.end());
  // The directory has room for a fourth entry before the thread list.
  Put32(&bytes, 8, 4);
  Put32(&bytes, Layout::kDirectory + 36, GetParam().type);
  Put32(&bytes, Layout::kDirectory + 40, static_cast<uint32_t>(body.size()));
  // The body was appended after the valid dump, so no existing offset moved.
  Put32(&bytes, Layout::kDirectory + 44, at);
  MinidumpReader r;
  std::string error;
  ASSERT_TRUE(OpenBytes(bytes, &r, &error)) << error;
  ASSERT_EQ(r.damagedStreams().size(), 1u);
  EXPECT_EQ(r.damagedStreams()[0].type, GetParam().type);
  EXPECT_FALSE(r.damagedStreams()[0].reason.empty());
  EXPECT_FALSE(r.systemInfo().has_value());
  EXPECT_FALSE(r.processId().has_value());
  EXPECT_TRUE(r.handles().empty());
  EXPECT_EQ(r.threads().size(), 1u);
  EXPECT_EQ(r.modules().size(), 1u);
  EXPECT_EQ(r.memory().size(), 1u);
  EXPECT_NE(dumpinfo::DescribeText(r).find("Damaged stream 0x"), std::string::npos);
  EXPECT_NE(dumpinfo::DescribeJson(r).find("\"damagedStreams\":[{\"type\":" + std::to_string(GetParam().type)),
            std::string::npos);
}

std::vector<uint8_t> Zeros(size_t size) { return std::vector<uint8_t>(size); }

// The handle cases set a 16-byte header and 16-byte descriptors. In the first, 1000 descriptors
// would need 16000 bytes where 16 follow. In the second, the first handle is fine and only the
// second has a bad name offset, so the reader must drop a handle it has already read for the list
// to be empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedOptionalStreamTest,
    ::testing::Values(
        OptionalDamage{"system_info_too_short", 7, [] { return Zeros(20); }},
        OptionalDamage{"system_info_text_past_end", 7,
                       [] {
                         auto b = Zeros(56);
                         Put32(&b, 24, 0xFFFFFFF0);
                         return b;
                       }},
        OptionalDamage{"misc_info_too_short", 15, [] { return Zeros(8); }},
        OptionalDamage{"handle_count_too_big", 12,
                       [] {
                         auto b = Zeros(16 + 16);
                         Put32(&b, 0, 16);
                         Put32(&b, 4, 16);
                         Put32(&b, 8, 1000);
                         return b;
                       }},
        OptionalDamage{"handle_name_past_end", 12,
                       [] {
                         auto b = Zeros(16 + 16 + 16);
                         Put32(&b, 0, 16);
                         Put32(&b, 4, 16);
                         Put32(&b, 8, 2);
                         Put32(&b, 16 + 16 + 8, 0xFFFFFFF0);  // the second handle's type name
                         return b;
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// Random damage to a valid dump: whatever the reader makes of it, it must not
// read out of bounds or crash.
TEST_F(ReaderTest, SurvivesRandomDamage) {
  const std::vector<uint8_t> valid = ValidDump();
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // comes back on the next run.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes = valid;
    int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    // Every fifth round also cuts the file to a random shorter length, possibly to nothing, so
    // offsets that were valid now point past the end.
    if (round % 5 == 0) bytes.resize(random() % bytes.size());
    MinidumpReader r;
    std::string error;
    // Either result of Open is accepted. A dump that opens is read and described as well, since
    // bad values could do their harm only after parsing.
    if (OpenBytes(bytes, &r, &error)) {
      std::vector<uint8_t> out;
      // A damaged range may claim any address and size, so at most 64 bytes are asked for; whether
      // the read succeeds does not matter.
      for (const auto& m : r.memory()) r.ReadMemory(m.start, static_cast<size_t>(std::min<uint64_t>(m.size, 64)), &out);
      (void)dumpinfo::DescribeText(r);
      (void)dumpinfo::DescribeJson(r);
    }
  }
}

// Each CPU's contexts are read with its own layout, named with its own
// registers; a CPU whose layout is not known is named, never read as another.
struct CpuCase {
  const char* name;
  testing::X86Dump dump;
  std::string cpu;           // what the reader calls it
  // False when the CPU is recognised or numbered but its context layout is not read; the test then
  // expects no registers at all.
  bool registersRead;
  std::string noteHas;       // in the CPU's note; empty: no note
};

testing::X86Dump X86Crash() {
  // Each register gets a value of its own, so two swapped fields would show. Four stack words give
  // the 16 bytes that the text output must report.
  testing::X86Dump d;
  d.eip = 0x004015EC;
  d.esp = 0x0061FE40;
  d.ebp = 0x0061FE68;
  d.eax = 0x11111111;
  d.ebx = 0x22222222;
  d.ecx = 0x33333333;
  d.edx = 0x44444444;
  d.esi = 0x55555555;
  d.edi = 0x66666666;
  d.stack = {0x00401700, 0, 0, 0};
  d.modules = {{0x00400000, 0x10000, 0x5F000000, "C:\\app\\x86fix.exe"}};
  return d;
}

class CpuTest : public ReaderTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(CpuTest, ReadsEachContextWithItsCpusLayout) {
  const CpuCase& c = GetParam();
  MinidumpReader r;
  std::string error;
  ASSERT_TRUE(OpenBytes(c.dump.Bytes(), &r, &error)) << error;
  EXPECT_EQ(dumpinfo::CpuName(r), c.cpu);
  EXPECT_EQ(r.cpuNote().empty(), c.noteHas.empty()) << r.cpuNote();
  // An empty noteHas is found in any string, so for those cases the line before does the real
  // check.
  EXPECT_NE(r.cpuNote().find(c.noteHas), std::string::npos) << r.cpuNote();
  ASSERT_EQ(r.threads().size(), 1u);
  ASSERT_TRUE(r.exception());
  const std::string text = dumpinfo::DescribeText(r);
  const std::string json = dumpinfo::DescribeJson(r);
  // No x86-64 register name where none was read as one.
  for (const char* name : {"rip", "rsp", "rbp", "r8", "rax"}) {
    EXPECT_EQ(json.find(std::string("\"") + name + "\""), std::string::npos) << name << " in " << json;
    EXPECT_EQ(text.find(std::string(" ") + name + " "), std::string::npos) << name << " in " << text;
  }
  EXPECT_NE(json.find("\"cpu\":\"" + c.cpu + "\""), std::string::npos) << json;
  if (!c.registersRead) {
    EXPECT_EQ(dumpinfo::RegisterList(r.threads()[0].registers).size(), 0u);
    EXPECT_EQ(json.find("\"eip\""), std::string::npos) << json;
    EXPECT_NE(text.find("CPU: " + c.cpu + "\n  the registers of " + c.cpu + " contexts are not read"), std::string::npos)
        << text;
    EXPECT_NE(json.find("\"registersRead\":false"), std::string::npos) << json;
    // The remaining checks need registers, which this CPU's contexts do not give.
    return;
  }
  // The thread and the exception must both come out with the same values. The 32-bit registers sit
  // in the wider fields, eip in rip and esp in rsp, and r8, which x86 lacks, stays 0.
  for (const auto& registers : {r.threads()[0].registers, r.exception()->registers}) {
    EXPECT_EQ(registers.cpu, dumpinfo::Cpu::kX86);
    EXPECT_EQ(registers.rip, 0x004015ECu);
    EXPECT_EQ(registers.rsp, 0x0061FE40u);
    EXPECT_EQ(registers.rbp, 0x0061FE68u);
    EXPECT_EQ(registers.rax, 0x11111111u);
    EXPECT_EQ(registers.rbx, 0x22222222u);
    EXPECT_EQ(registers.rcx, 0x33333333u);
    EXPECT_EQ(registers.rdx, 0x44444444u);
    EXPECT_EQ(registers.rsi, 0x55555555u);
    EXPECT_EQ(registers.rdi, 0x66666666u);
    EXPECT_EQ(registers.eflags, 0x10246u);
    EXPECT_EQ(registers.cs, 0x23);
    EXPECT_EQ(registers.ss, 0x2B);
    EXPECT_EQ(registers.fs, 0x53);
    EXPECT_EQ(registers.r8, 0u);
  }
  EXPECT_NE(text.find("tid 1308 eip 0x004015ec esp 0x0061fe40 stack 16 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("thread 1308 eip 0x4015ec"), std::string::npos) << text;
  EXPECT_NE(text.find("registers: eax    0x11111111"), std::string::npos) << text;
  EXPECT_NE(json.find("{\"id\":1308,\"eip\":\"0x4015ec\",\"esp\":\"0x61fe40\",\"ebp\":\"0x61fe68\""), std::string::npos)
      << json;
  // 65599 is 0x1003F, the context flags in decimal.
  EXPECT_NE(json.find("\"eip\":\"0x4015ec\",\"registers\":{\"contextFlags\":65599,\"eax\":\"0x11111111\""),
            std::string::npos)
      << json;
}

// Without system information the CPU is inferred from the context size, 716 bytes for x86, and the
// note says so. The other variants keep the x86 crash but change the architecture and context
// size, so the reader must go by the architecture and not read registers from a context it has no
// layout for. An unknown architecture is named by its number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuTest,
    ::testing::Values(CpuCase{"x86", X86Crash(), "x86", true, ""},
                      CpuCase{"x86_without_system_info",
                              [] {
                                auto d = X86Crash();
                                d.systemInfo = false;
                                return d;
                              }(),
                              "x86", true, "no system information: x86, from its 716-byte contexts"},
                      CpuCase{"arm64",
                              [] {
                                auto d = X86Crash();
                                d.architecture = 12;
                                d.contextSize = 0x390;  // an ARM64 context's size
                                return d;
                              }(),
                              "ARM64", false, ""},
                      CpuCase{"arm",
                              [] {
                                auto d = X86Crash();
                                d.architecture = 5;
                                d.contextSize = 0x1A0;
                                return d;
                              }(),
                              "ARM", false, ""},
                      CpuCase{"unknown_architecture",
                              [] {
                                auto d = X86Crash();
                                d.architecture = 77;
                                d.contextSize = 0x40;
                                return d;
                              }(),
                              "architecture 77", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An x86 context too small for its registers is damage, as an x86-64 one is.
TEST_F(ReaderTest, RefusesAnX86ContextTooSmallForItsRegisters) {
  auto d = X86Crash();
  // 0xC8 is 200 bytes, which ends just after esp, where an x86 context's ss begins, so the last of
  // the registers is cut off.
  d.contextSize = 0xC8;
  MinidumpReader r;
  std::string error;
  EXPECT_FALSE(OpenBytes(d.Bytes(), &r, &error));
  EXPECT_EQ(error, "thread context is damaged");
}

}  // namespace
}  // namespace crash
