// The minidump writer against real processes: the crash helper is dumped while
// it waits in its signal handler, and the dumps are checked with our reader and
// with LLDB, which knows nothing of our code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/handles.h"
#include "platform/linux/minidump/minidump_entry.h"
#include "platform/linux/minidump/minidump_writer.h"
#include "platform/linux/minidump/proc_maps.h"
#include "platform/linux/minidump/thread_stopper.h"
#include "platform/linux/process_objects.h"
#include "tests/minidump/helper_process.h"
#include "tests/minidump/writer_test_support.h"
#include "tools/dumpinfo/minidump_reader.h"

namespace crash {
namespace {

using dumpinfo::MinidumpReader;
using namespace minidump_test;

// The first two stream types carry made-up bytes and the third a text. All four go to the writer
// in one list, in this order, and CarriesTheUserStreamsVerbatimAndInOrder looks for them again.
constexpr uint32_t kThreadInfoType = 0x47670001;
constexpr uint32_t kAssertionType = 0x47670002;
constexpr uint32_t kContextTextType = 0x10000;
constexpr uint32_t kStatusType = 0x47670004;
// The helper is expected to hold this text at the middle of its heap block, heap() + heapSize() /
// 2. sizeof kMarker counts the ending zero byte too.
constexpr const char kMarker[] = "MINIDUMP-MARKER-7f3a9c";

// Dumps are big; the folder goes once every test is done.
class TempDirCleanup : public ::testing::Environment {
 public:
  // TempDir() has this process's id in its name, so a test run going on at the same time keeps its
  // own folder.
  void TearDown() override { fs::remove_all(TempDir()); }
};
// Registered while statics are initialised, so it is known before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TempDirCleanup);

// ---------------------------------------------------------------------------
// One crashed helper, dumped once plain and once with full memory and handles;
// the checks below share them because every LLDB load costs seconds.
class CrashDumpTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The order matters: the tasks and maps are noted
  // before the dumps, and the helper keeps waiting throughout, so what was noted, both dumps and
  // the live memory read at the end all describe the same state.
  static void SetUpTestSuite() {
    openedFile_ = new std::string(TempDir() + "/opened-by-helper.txt");
    // The temporary stream is closed at the end of this statement, so the file exists with its
    // content before the helper is told to open it.
    std::ofstream(*openedFile_) << "x";
    helper_ = new HelperProcess();
    std::string error;
    ASSERT_TRUE(helper_->Start(HELPER_PATH, {"crash", "--threads", "5", "--heap", "64", "--open", *openedFile_}, &error))
        << error;
    tasks_ = new std::vector<pid_t>(Tasks(helper_->pid()));
    maps_ = new std::string(*minidump::ReadWholeFile("/proc/" + std::to_string(helper_->pid()) + "/maps"));

    assertion_ = new std::vector<uint8_t>(776);
    // Makes shifted or cut data visible: the bytes run 0, 7, 14 up to 252 at index 36, then wrap
    // to 3 at index 37 (259 - 256). The pattern repeats only after 256 bytes.
    for (size_t i = 0; i < assertion_->size(); ++i) (*assertion_)[i] = static_cast<uint8_t>(i * 7);
    text_ = new std::string("context text for the test\nsecond line");
    static const uint8_t threadInfo[12] = {};
    // The entries hold bare pointers and sizes, so the buffers behind them must outlive both
    // WriteDumpFile calls. The text is given with its ending zero, hence size() + 1, and "mine"
    // takes 5 bytes for the same reason.
    std::vector<MINIDUMP_USER_STREAM> streams = {
        {kThreadInfoType, sizeof threadInfo, threadInfo},
        {kAssertionType, static_cast<ULONG>(assertion_->size()), assertion_->data()},
        {kContextTextType, static_cast<ULONG>(text_->size() + 1), text_->c_str()},
        {kStatusType, 5, "mine"},  // collides with the writer's own status stream
    };
    // The exception pointers are addresses inside the helper, not in this process, so the helper
    // must still be alive and waiting when the writer follows them.
    auto ex = ExceptionFor(*helper_);
    mainPath_ = new std::string(TempDir() + "/main.dmp");
    fullPath_ = new std::string(TempDir() + "/full.dmp");
    mainResult_ = WriteDumpFile(*mainPath_, static_cast<DWORD>(helper_->pid()), 0, &ex, streams);
    fullResult_ = WriteDumpFile(*fullPath_, static_cast<DWORD>(helper_->pid()), 0x2 | 0x4, &ex, streams);
    // Taken right after the second dump, because it reads the present state from /proc. A later
    // test asking the same question could miss a task that was held for too long.
    released_ = AllTasksReleased(helper_->pid());
    // Compare the dumped stacks with the live process while it still waits.
    ASSERT_TRUE(main_.Open(*mainPath_, &error)) << error;
    // The frames near the stack pointer only: the top of a thread's stack
    // mapping holds its thread control block, whose restartable-sequence area
    // the kernel rewrites whenever the thread is scheduled.
    for (const auto& t : main_.threads()) {
      // A shorter stack is compared whole: 1000 dumped bytes give 1000 live ones, 8192 give 2048.
      std::vector<uint8_t> live(std::min<uint32_t>(t.stackSize, 2048));
      iovec local{live.data(), live.size()}, remote{reinterpret_cast<void*>(t.stackStart), live.size()};
      // A failed or short read leaves the thread uncounted, so HoldsEveryThreadWithItsLiveStack
      // fails for it as well, though without a line in stackMismatches_.
      if (::process_vm_readv(helper_->pid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(live.size())) {
        std::vector<uint8_t> dumped;
        if (main_.ReadMemory(t.stackStart, live.size(), &dumped) && dumped == live) {
          ++stacksMatching_;
        } else if (dumped.size() == live.size()) {
          // std::mismatch with three iterators walks as far as the live bytes go, so the size
          // check above is what keeps it inside dumped. A failed ReadMemory with a different size
          // is left out of the message.
          auto diff = std::mismatch(live.begin(), live.end(), dumped.begin());
          *stackMismatches_ += " tid " + std::to_string(t.id) + " at +" + std::to_string(diff.first - live.begin()) +
                               " of " + std::to_string(live.size());
        }
      }
    }
  }
  static void TearDownTestSuite() {
    delete helper_;
    delete tasks_;
    delete maps_;
    delete assertion_;
    delete text_;
    delete mainPath_;
    delete fullPath_;
    delete openedFile_;
  }

  static const MinidumpReader& Main() { return main_; }

  // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
  // static. The tests only read these members, which lets them run in any order or alone.
  static inline HelperProcess* helper_;
  static inline std::vector<pid_t>* tasks_;
  static inline std::string* maps_;
  static inline std::vector<uint8_t>* assertion_;
  static inline std::string* text_;
  static inline std::string* mainPath_;
  static inline std::string* fullPath_;
  static inline std::string* openedFile_;
  static inline DumpResult mainResult_;
  static inline DumpResult fullResult_;
  static inline bool released_ = false;
  static inline size_t stacksMatching_ = 0;
  static inline std::string* stackMismatches_ = new std::string;
  static inline MinidumpReader main_;
};

// The two dumps were made during the set-up, which only stores their results; a failed write is
// reported here together with its error code.
TEST_F(CrashDumpTest, BothDumpsAreWrittenAndTheProcessRunsFreeAfterwards) {
  EXPECT_TRUE(mainResult_.ok) << mainResult_.error;
  EXPECT_TRUE(fullResult_.ok) << fullResult_.error;
  EXPECT_TRUE(released_);
}

TEST_F(CrashDumpTest, HoldsEveryThreadWithItsLiveStack) {
  std::vector<pid_t> dumped;
  for (const auto& t : Main().threads()) dumped.push_back(static_cast<pid_t>(t.id));
  std::sort(dumped.begin(), dumped.end());
  // The dumped ids are sorted first, so this comparison needs Tasks() to give its ids in ascending
  // order.
  EXPECT_EQ(dumped, *tasks_);
  EXPECT_EQ(tasks_->size(), 7u);  // main, five waiting, the crasher
  // On Linux the main thread's task id equals the process id.
  EXPECT_EQ(Main().threads().front().id, static_cast<uint32_t>(helper_->pid())) << "main thread first";
  for (const auto& t : Main().threads()) {
    EXPECT_GT(t.stackSize, 0u) << t.id;
    // The stack grows downwards, so a range that began above the stack pointer would lack the
    // innermost frames.
    EXPECT_LE(t.stackStart, t.registers.rsp) << t.id;
    EXPECT_EQ(t.registers.contextFlags & 0x00100000u, 0x00100000u);
  }
  EXPECT_EQ(stacksMatching_, Main().threads().size()) << *stackMismatches_;
}

// The helper is dumped while its crashing thread sits in the signal handler, so that thread's live
// registers belong to the handler. The thread list must show the registers saved at the fault
// instead, the same ones the exception stream holds.
TEST_F(CrashDumpTest, TheCrashingThreadShowsTheFaultNotTheHandler) {
  ASSERT_TRUE(Main().exception().has_value());
  const auto& x = *Main().exception();
  EXPECT_EQ(x.threadId, static_cast<uint32_t>(helper_->tid()));
  // Signal 11 is SIGSEGV on Linux, which LLDB is expected to name for this same dump further down.
  EXPECT_EQ(x.code, 11u);
  EXPECT_EQ(x.numberParameters, 2u);
  EXPECT_EQ(x.address, x.parameters[1]);
  auto crasher = std::find_if(Main().threads().begin(), Main().threads().end(),
                              [&](const auto& t) { return t.id == x.threadId; });
  // Fatal on purpose, since the iterator is dereferenced next.
  ASSERT_NE(crasher, Main().threads().end());
  EXPECT_EQ(crasher->registers.rip, x.registers.rip);
  EXPECT_EQ(crasher->registers.rsp, x.registers.rsp);
  // The instruction bytes at the fault are kept.
  std::vector<uint8_t> code;
  // Asks for 16 bytes before the faulting instruction and 16 from it on. The read has to succeed
  // as one piece, so the dump must hold both sides.
  EXPECT_TRUE(Main().ReadMemory(x.registers.rip - 16, 32, &code));
}

TEST_F(CrashDumpTest, DescribesTheSystemAndTheProcess) {
  ASSERT_TRUE(Main().systemInfo().has_value());
  EXPECT_EQ(Main().systemInfo()->architecture, 9u);
  EXPECT_EQ(Main().systemInfo()->platformId, 0x8201u);
  // The field is a single byte, so the expected count stops at 255. Without the limit a machine
  // with 256 processors would be expected to report 0.
  EXPECT_EQ(Main().systemInfo()->processorCount, static_cast<uint8_t>(std::min(255L, sysconf(_SC_NPROCESSORS_ONLN))));
  EXPECT_NE(Main().systemInfo()->csdVersion.find("Linux"), std::string::npos);
  EXPECT_EQ(Main().processId(), std::optional<uint32_t>(static_cast<uint32_t>(helper_->pid())));
  // The text must match the maps read before the dump byte for byte, which works because the
  // waiting helper does not change its mappings.
  EXPECT_EQ(Main().StreamText(0x47670009), std::optional<std::string>(*maps_));
  auto cmdline = Main().StreamBytes(0x47670006);
  ASSERT_TRUE(cmdline.has_value());
  // In /proc the arguments follow the program path, separated by zero bytes, so only the leading
  // part as long as the path is compared.
  EXPECT_EQ(std::string(cmdline->begin(), cmdline->end()).substr(0, std::strlen(HELPER_PATH)), HELPER_PATH);
  EXPECT_TRUE(Main().StreamBytes(0x47670008).has_value()) << "auxv";
  EXPECT_FALSE(Main().FindStream(0x47670007)) << "the environment may hold secrets";
}

TEST_F(CrashDumpTest, ListsModulesWithPathAndBuildId) {
  const auto& modules = Main().modules();
  ASSERT_FALSE(modules.empty());
  EXPECT_EQ(modules.front().path, HELPER_PATH) << "the program first";
  const std::string helperId = BuildIdOf(HELPER_PATH);
  // Without this check the next comparison would also pass if readelf found no id and the dump
  // held none, as both sides would be empty strings.
  ASSERT_FALSE(helperId.empty());
  EXPECT_EQ(dumpinfo::HexBytes(modules.front().buildId), helperId);
  bool libc = false, vdso = false;
  for (const auto& m : modules) {
    if (m.path.find("libc.so") != std::string::npos) {
      libc = true;
      EXPECT_EQ(dumpinfo::HexBytes(m.buildId), BuildIdOf(m.path));
    }
    // The vdso is mapped by the kernel and has no file that readelf could open, so it is enough
    // that it is listed under this name with some build id.
    if (m.path == "linux-vdso.so.1") vdso = !m.buildId.empty();
    EXPECT_GT(m.size, 0u);
  }
  EXPECT_TRUE(libc);
  EXPECT_TRUE(vdso);
}

TEST_F(CrashDumpTest, CarriesTheUserStreamsVerbatimAndInOrder) {
  const std::vector<uint32_t> given{kThreadInfoType, kAssertionType, kContextTextType, kStatusType};
  std::vector<uint32_t> found;
  // Keeps the order of the dump's directory and any repeats. A second stream of kStatusType would
  // make found five entries long, so the comparison also shows that the writer's own one is
  // absent.
  for (const auto& s : Main().streams()) {
    if (std::find(given.begin(), given.end(), s.type) != given.end()) found.push_back(s.type);
  }
  EXPECT_EQ(found, given);
  EXPECT_EQ(Main().StreamBytes(kThreadInfoType), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(12)));
  EXPECT_EQ(Main().StreamBytes(kAssertionType), std::optional<std::vector<uint8_t>>(*assertion_));
  // The stream was handed over with its ending zero, and the text is expected back without it.
  EXPECT_EQ(Main().StreamText(kContextTextType), std::optional<std::string>(*text_));
  // The caller's stream replaced the writer's own of the same type.
  EXPECT_EQ(Main().StreamText(kStatusType), std::optional<std::string>("mine"));
}

// Opens the second dump, written with type 0x2 | 0x4, whose flags must read back as 0x6. The heap
// is looked up by its address in the helper, which is how a debugger would ask for it.
TEST_F(CrashDumpTest, FullDumpHoldsTheHeapMarkerAndTheOpenFiles) {
  MinidumpReader full;
  std::string error;
  ASSERT_TRUE(full.Open(*fullPath_, &error)) << error;
  EXPECT_EQ(full.flags(), 0x6u);
  const uint64_t at = helper_->heap() + helper_->heapSize() / 2;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(full.ReadMemory(at, sizeof kMarker, &bytes));
  // The last byte is the ending zero that sizeof counted; it is dropped before the comparison.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), kMarker);
  uint64_t total = 0;
  // Only ranges marked full are added up. The sum is a lower bound, since the other mappings of
  // the helper are in the dump too.
  for (const auto& r : full.memory()) total += r.full ? r.size : 0;
  EXPECT_GE(total, helper_->heapSize());
  // Thread stacks point into the full memory instead of being copied again.
  for (const auto& t : full.threads()) {
    std::vector<uint8_t> fromList, fromThread(t.stackSize);
    ASSERT_TRUE(full.ReadMemory(t.stackStart, t.stackSize, &fromList)) << t.id;
    int fd = ::open(fullPath_->c_str(), O_RDONLY);
    // Reads the stack straight from the file at the offset the thread entry gives, past the
    // reader's address lookup. Equal bytes show that the thread entry and the memory list lead to
    // the same content.
    ASSERT_EQ(::pread(fd, fromThread.data(), t.stackSize, t.stackRva), static_cast<ssize_t>(t.stackSize));
    ::close(fd);
    EXPECT_EQ(fromList, fromThread) << t.id;
  }
  bool foundFile = false;
  for (const auto& h : full.handles()) foundFile |= h.objectName == *openedFile_ && h.typeName == "File";
  EXPECT_TRUE(foundFile);
  EXPECT_TRUE(Main().handles().empty()) << "handle data only when asked for";
}

// Pages the process never touched (most of every thread stack) are holes in the
// full dump: they take no disk and read as zeros. Pages of a file mapping are
// copied whatever their state, since an untouched one reads as the file.
TEST_F(CrashDumpTest, UntouchedMemoryIsAHoleThatReadsAsZeros) {
  constexpr uint64_t kPage = 4096;
  MinidumpReader full;
  std::string error;
  ASSERT_TRUE(full.Open(*fullPath_, &error)) << error;
  linux_impl::Fd file(::open(fullPath_->c_str(), O_RDONLY | O_CLOEXEC));
  linux_impl::Fd pagemap(::open(("/proc/" + std::to_string(helper_->pid()) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid() && pagemap.valid());
  // Turns an address in the helper into its place in the dump file. With a range starting at
  // 0x7000 and stored at 0x1000, address 0x7800 gives 0x1800. Comparing the distance with the
  // size, rather than adding start and size, cannot overflow.
  auto fileOffsetOf = [&](uint64_t address) -> std::optional<uint64_t> {
    for (const auto& r : full.memory()) {
      if (r.full && address >= r.start && address - r.start < r.size) return r.fileOffset + (address - r.start);
    }
    return std::nullopt;
  };
  uint64_t untouched = 0;
  uint64_t filePagesCompared = 0;
  const std::vector<uint8_t> zeros(kPage, 0);
  for (const minidump::Mapping& m : minidump::ParseMaps(*maps_)) {
    if (!m.readable || m.IsSpecialUnreadable()) continue;
    // Private memory with no file behind it, where an untouched page is known to read as zeros.
    // Other special names in brackets are left out, and mappings with a file path go to the
    // comparison below.
    const bool anonymous = m.inode == 0 && !m.shared && (m.path.empty() || m.path == "[heap]" || m.path == "[stack]");
    for (uint64_t page = m.start; page < m.end; page += kPage) {
      std::vector<uint8_t> dumped;
      if (anonymous) {
        uint64_t entry = 0;
        // The pagemap file has one 8-byte entry per virtual page, so address 0x5000 is page 5 and
        // its entry starts at byte 40. The helper must still be alive for this read.
        ASSERT_EQ(::pread(pagemap.get(), &entry, sizeof entry, static_cast<off_t>(page / kPage * 8)), 8);
        if (entry & (uint64_t{3} << 62)) continue;  // present or swapped
        untouched += kPage;
        auto offset = fileOffsetOf(page);
        ASSERT_TRUE(offset) << std::hex << page;
        // SEEK_DATA gives the first offset at or after the page that holds data, and fails when
        // there is none up to the end of the file. Both a failure and a result at least one page
        // further on mean that the whole page lies in a hole.
        off_t data = ::lseek(file.get(), static_cast<off_t>(*offset), SEEK_DATA);
        EXPECT_TRUE(data < 0 || static_cast<uint64_t>(data) >= *offset + kPage) << "no hole at " << std::hex << page;
        ASSERT_TRUE(full.ReadMemory(page, kPage, &dumped));
        EXPECT_EQ(dumped, zeros) << std::hex << page;
      } else if (!m.FilePath().empty()) {
        std::vector<uint8_t> live(kPage);
        iovec local{live.data(), kPage}, remote{reinterpret_cast<void*>(page), kPage};
        // Some pages of a file mapping cannot be read, such as those wholly past the end of the
        // file. There is nothing to compare them with, so they are passed over.
        if (::process_vm_readv(helper_->pid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(kPage)) continue;
        ASSERT_TRUE(full.ReadMemory(page, kPage, &dumped));
        EXPECT_EQ(dumped, live) << m.path << " at " << std::hex << page;
        ++filePagesCompared;
      }
    }
  }
  // Five thread stacks of which a few pages were used.
  EXPECT_GT(untouched, uint64_t{16} << 20);
  // Together with the check above, this keeps the test from passing because the loop found nothing
  // to look at.
  EXPECT_GT(filePagesCompared, 100u);
  struct stat st {};
  ASSERT_EQ(::fstat(file.get(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size. Only half of the
  // untouched bytes must be saved: with 40 MiB untouched in a 200 MiB file, less than 180 MiB may
  // be in use.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, static_cast<uint64_t>(st.st_size) - untouched / 2)
      << "the untouched pages take no disk";
}

// The independent judge.
TEST_F(CrashDumpTest, LldbSeesEveryThreadAndTheCrashingFunction) {
  // Both commands answer into one text, so each search shows that a piece occurs somewhere in it.
  // The whole output goes into the failure message.
  std::string out = RunLldb(*mainPath_, {"thread list", "bt"});
  for (pid_t tid : *tasks_) EXPECT_NE(out.find("tid = " + std::to_string(tid)), std::string::npos) << tid << "\n" << out;
  EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
  EXPECT_NE(out.find("crash_here_in_named_function"), std::string::npos) << out;
  EXPECT_NE(out.find("Crasher"), std::string::npos) << "the backtrace continues past the crash:\n" << out;
}

TEST_F(CrashDumpTest, LldbReadsTheMarkerFromTheFullDump) {
  const uint64_t at = helper_->heap() + helper_->heapSize() / 2;
  char address[32];
  // "0x", at most 16 hex digits and the ending zero need 19 bytes, so 32 are enough.
  std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(at));
  std::string out = RunLldb(*fullPath_, {std::string("memory read -f s ") + address, "bt"});
  EXPECT_NE(out.find(kMarker), std::string::npos) << out;
  EXPECT_NE(out.find("crash_here_in_named_function"), std::string::npos) << out;
}

TEST_F(CrashDumpTest, DumpinfoReportsTheDumpAsJson) {
  // The script uses single quotes only, because the shell command wraps it in double quotes.
  // repr() prints the line break in the context text as a backslash and an n, which keeps the
  // answer on one line.
  const std::string script =
      "import json,sys; d=json.load(sys.stdin); x=d['exception']; "
      "print(len(d['threads']), x['code'], x['threadId'], d['modules'][0]['buildId'], repr(d['contextText']))";
  std::string out = RunCommand(std::string(DUMPINFO_PATH) + " --json '" + *mainPath_ + "' | python3 -c \"" + script + "\"");
  // print() puts one space between the values and a line break at the end. Error output of python3
  // lands in the same string, so a failing script shows up in the mismatch.
  EXPECT_EQ(out, std::to_string(tasks_->size()) + " 11 " + std::to_string(helper_->tid()) + " " + BuildIdOf(HELPER_PATH) +
                     " 'context text for the test\\nsecond line'\n");
  std::string text = RunCommand(std::string(DUMPINFO_PATH) + " '" + *mainPath_ + "'");
  EXPECT_NE(text.find("crash_helper"), std::string::npos) << text;
  EXPECT_NE(text.find("Context text:\ncontext text for the test"), std::string::npos) << text;
}

// The exception records may also lie in the caller's own memory, as native
// pointers (ClientPointers FALSE).
TEST(MinidumpWriterLocalPointers, ReadsTheRecordsFromTheCaller) {
  // This helper merely waits and never crashes, so the code, address and registers found in the
  // dump can only come from the records built below.
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(HELPER_PATH, {"wait", "--threads", "1"}, &error)) << error;
  // Both buffers start as zeros, so every field that is not set below reads as 0, including the
  // number of parameters. The fields are copied in at fixed byte offsets: code at 0, flags at 4,
  // address at 16.
  std::vector<uint8_t> record(152), context(1232);
  const uint32_t code = 6, flags = 0x11;
  const uint64_t address = 0x1234;
  std::memcpy(record.data(), &code, 4);
  std::memcpy(record.data() + 4, &flags, 4);
  std::memcpy(record.data() + 16, &address, 8);
  const uint32_t contextFlags = 0x0010000F;
  std::memcpy(context.data() + 0x30, &contextFlags, 4);
  const uint64_t rip = 0xDEADBEEF;
  std::memcpy(context.data() + 0xF8, &rip, 8);
  // The exception record comes first and the context second. Both are addresses in this process,
  // which is what FALSE in the next statement says.
  const void* pointers[2] = {record.data(), context.data()};
  MINIDUMP_EXCEPTION_INFORMATION ex{static_cast<DWORD>(helper.tid()), pointers, FALSE};
  const std::string path = TempDir() + "/local.dmp";
  ASSERT_TRUE(WriteDumpFile(path, static_cast<DWORD>(helper.pid()), 0, &ex, {}).ok);
  MinidumpReader dump;
  ASSERT_TRUE(dump.Open(path, &error)) << error;
  ASSERT_TRUE(dump.exception().has_value());
  EXPECT_EQ(dump.exception()->code, code);
  EXPECT_EQ(dump.exception()->flags, flags);
  EXPECT_EQ(dump.exception()->address, address);
  EXPECT_EQ(dump.exception()->registers.rip, rip);
}

// ---------------------------------------------------------------------------
// Exception codes that make LLDB hang are written as 0; the real code stays as
// one more parameter.
class UnsafeCodeTest : public ::testing::TestWithParam<uint32_t> {};

// The helper crashes with the given code and the dump is read twice, by our reader for the stored
// values and by LLDB to see that it loads. Each code has its own helper and its own file.
TEST_P(UnsafeCodeTest, LldbLoadsTheDumpAndTheCodeIsKept) {
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(HELPER_PATH, {"crash", "--threads", "1", "--code", std::to_string(GetParam())}, &error)) << error;
  const std::string path = TempDir() + "/code-" + std::to_string(GetParam()) + ".dmp";
  auto ex = ExceptionFor(helper);
  ASSERT_TRUE(WriteDumpFile(path, static_cast<DWORD>(helper.pid()), 0, &ex, {}).ok);
  MinidumpReader dump;
  ASSERT_TRUE(dump.Open(path, &error)) << error;
  ASSERT_TRUE(dump.exception().has_value());
  EXPECT_EQ(dump.exception()->code, 0u);
  // The two usual parameters stay where they are and the real code is appended as the third. For
  // code 14 the dump holds code 0, three parameters, and 14 in parameters[2].
  ASSERT_EQ(dump.exception()->numberParameters, 3u);
  EXPECT_EQ(dump.exception()->parameters[2], GetParam());
  std::string out = RunLldb(path, {"thread list"});
  // RunLldb has a time limit, so a hang ends as output without the thread's id instead of blocking
  // the test run.
  EXPECT_NE(out.find("tid = " + std::to_string(helper.tid())), std::string::npos) << "LLDB hung or failed:\n" << out;
}

// The last value has its top bit set and reaches the helper as the decimal text 3221225477. It
// must come back as the same unsigned number.
INSTANTIATE_TEST_SUITE_P(Codes, UnsafeCodeTest, ::testing::Values(14u, 17u, 34u, 0xC0000005u));

// ---------------------------------------------------------------------------
// Failures: the right Windows error, no file left half-claimed by a tracer.
TEST(MinidumpWriterErrors, RefusesWhatItCannotDump) {
  HelperProcess zombieHelper;
  std::string error;
  ASSERT_TRUE(zombieHelper.Start(HELPER_PATH, {"wait", "--threads", "0"}, &error)) << error;
  ::kill(zombieHelper.pid(), SIGKILL);
  // Wait until it is a zombie, without reaping it.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombieHelper.pid()), &info, WEXITED | WNOWAIT);

  // The first helper is still an unreaped zombie, so its process id is not free for reuse and the
  // two helpers have different ids.
  HelperProcess live;
  ASSERT_TRUE(live.Start(HELPER_PATH, {"wait", "--threads", "1"}, &error)) << error;
  const uint32_t badPointers = 0x10;  // nothing is mapped there

  // This id is far above the highest one Linux hands out, so no process can have it. The handle
  // therefore carries an empty descriptor instead of a pidfd.
  ProcessHandle noSuchProcess(0x3FFFFFF0, linux_impl::Fd());
  ProcessHandle liveHandle(live.pid());
  struct Case {
    const char* name;
    DWORD pid;
    // No value and a null pointer are different cases: without a value WriteDumpFile opens a
    // handle for the process, while nullptr is passed on as a null handle.
    std::optional<Handle> process;  // none: the process's own
    bool withException;
    DWORD expected;
  };
  const Case cases[] = {
      {"no such process", 0x3FFFFFF0, noSuchProcess.get(), false, ERROR_INVALID_HANDLE},
      {"ended process", static_cast<DWORD>(zombieHelper.pid()), std::nullopt, false, ERROR_INVALID_HANDLE},
      {"null process handle", static_cast<DWORD>(live.pid()), nullptr, false, ERROR_INVALID_HANDLE},
      {"not a process handle", static_cast<DWORD>(live.pid()), kNotAProcess, false, ERROR_INVALID_HANDLE},
      {"another process's handle", static_cast<DWORD>(zombieHelper.pid()), liveHandle.get(), false,
       ERROR_INVALID_PARAMETER},
      {"unreadable exception pointers", static_cast<DWORD>(live.pid()), std::nullopt, true, ERROR_PARTIAL_COPY},
  };
  for (const Case& c : cases) {
    MINIDUMP_EXCEPTION_INFORMATION ex{static_cast<DWORD>(live.tid()), reinterpret_cast<const void*>(uintptr_t{badPointers}),
                                      TRUE};
    // WriteDumpFile clears the last error before the call, so an error left by the previous case
    // cannot satisfy this one.
    DumpResult r = WriteDumpFile(TempDir() + "/error.dmp", c.pid, 0, c.withException ? &ex : nullptr, {}, c.process);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.expected) << c.name;
  }
  // Several cases name the live helper, and one fails only on its exception pointers. None of them
  // may leave it stopped or traced.
  EXPECT_TRUE(AllTasksReleased(live.pid()));

  // A file handle that is not a file.
  EXPECT_FALSE(linux_impl::LinuxMiniDumpWriteDump(liveHandle.get(), static_cast<DWORD>(live.pid()),
                                                  reinterpret_cast<Handle>(uintptr_t{0x77}), 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(linux_impl::LastError(), ERROR_INVALID_HANDLE);
}

TEST(MinidumpWriterErrors, WithoutTheRightToTraceItIsAccessDenied) {
  HelperProcess live;
  std::string error;
  ASSERT_TRUE(live.Start(HELPER_PATH, {"wait", "--threads", "1"}, &error)) << error;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string path = TempDir() + "/denied.dmp";
  // The child drops to another user, as the test process itself could not get its rights back. It
  // leaves through _exit, which skips destructors and exit handlers, so the helper and the
  // temporary folder remain the parent's.
  pid_t child = ::fork();
  if (child == 0) {
    // Opened while still root, since the other user may not be allowed to create files here. The
    // refusal then has to come from tracing, not from the file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    // Sent when the file or the change of user fails, so that the parent can tell this from
    // success (0) and from a refusal.
    uint32_t result = 0xFFFFFFFF;
    // The group goes first: once the user id is no longer root, the process may not change its
    // group ids.
    if (fd >= 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      uint32_t err = 0;
      result = minidump::WriteMinidump(live.pid(), fd, 0, nullptr, {}, &err) ? 0 : err;
    }
    (void)!::write(fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  uint32_t result = 0;
  // The parent has closed its own writing end, so if the child dies without answering, this read
  // returns 0 and fails the check instead of waiting forever.
  ASSERT_EQ(::read(fds[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(result, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(AllTasksReleased(live.pid()));
}

// ---------------------------------------------------------------------------
// Threads and processes that vanish while they are dumped.
TEST(MinidumpWriterVanishing, AThreadThatIsGoneIsSkipped) {
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(HELPER_PATH, {"wait", "--threads", "2"}, &error)) << error;
  minidump::WriterHooks hooks;
  // A task id that no longer exists by the time it is stopped.
  hooks.onTaskList = [](std::vector<pid_t>& tids) { tids.push_back(0x3FFFFFF0); };
  const std::string path = TempDir() + "/vanished-thread.dmp";
  linux_impl::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  uint32_t err = 0;
  ASSERT_TRUE(minidump::WriteMinidump(helper.pid(), fd.get(), 0, nullptr, {}, &err, &hooks)) << err;
  MinidumpReader dump;
  ASSERT_TRUE(dump.Open(path, &error)) << error;
  // The main thread and the two waiting ones. The made-up id is neither an error nor an entry in
  // the list.
  EXPECT_EQ(dump.threads().size(), 3u);
  EXPECT_TRUE(AllTasksReleased(helper.pid()));
}

TEST(MinidumpWriterVanishing, AProcessKilledHalfwayFailsCleanly) {
  // Type 0 and type 2, so that the loss of the process is met both in a plain dump and in one with
  // full memory.
  for (DWORD type : {0u, 2u}) {
    HelperProcess helper;
    std::string error;
    ASSERT_TRUE(helper.Start(HELPER_PATH, {"wait", "--threads", "3", "--heap", "16"}, &error)) << error;
    minidump::WriterHooks hooks;
    // Called by the writer once the threads are held. SIGKILL also ends threads in a tracing stop,
    // so the process dies while the writer still has to read from it.
    hooks.afterThreadsStopped = [](pid_t pid) {
      ::kill(pid, SIGKILL);
      // Until its memory is gone, so the dump cannot slip through before.
      const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
      // Waits at most 1000 times 5 ms, about five seconds. The maps file of a zombie reads as
      // empty, and it is gone altogether once the process is reaped.
      for (int i = 0; i < 1000; ++i) {
        auto text = minidump::ReadWholeFile(maps);
        if (!text || text->empty()) break;
        ::usleep(5000);
      }
    };
    const std::string path = TempDir() + "/killed.dmp";
    linux_impl::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    uint32_t err = 0;
    EXPECT_FALSE(minidump::WriteMinidump(helper.pid(), fd.get(), type, nullptr, {}, &err, &hooks));
    EXPECT_EQ(err, ERROR_INVALID_HANDLE);
    // The dead process can be reaped: no task of it is left held by us.
    int status = 0;
    pid_t reaped = 0;
    // Tries for up to 1000 times 10 ms, about ten seconds. With WNOHANG waitpid gives 0 while the
    // process cannot be reaped yet, which stays so as long as one of its other threads is still
    // held by a tracer.
    for (int i = 0; i < 1000 && reaped == 0; ++i) {
      reaped = ::waitpid(helper.pid(), &status, WNOHANG);
      if (reaped == 0) ::usleep(10000);
    }
    // ECHILD means that the process is no longer there to be waited for, which is as good as
    // reaping it here. Running out of tries leaves 0 and fails.
    EXPECT_TRUE(reaped == helper.pid() || (reaped < 0 && errno == ECHILD)) << reaped;
  }
}

// Threads that end while they are being stopped answer EPERM or ESRCH, like a
// process we may not trace; the dump must still succeed, round after round.
TEST(MinidumpWriterVanishing, ThreadsComingAndGoingDoNotBreakTheDump) {
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(HELPER_PATH, {"churn", "--threads", "2"}, &error, false)) << error;
  const std::string path = TempDir() + "/churn.dmp";
  int failures = 0;
  // Many rounds, because a thread has to end at just the wrong moment. Five failures end the loop
  // early and keep the output short.
  for (int round = 0; round < 300 && failures < 5; ++round) {
    // The file is emptied in each round, so the reader below cannot be looking at the dump of an
    // earlier one.
    linux_impl::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    uint32_t err = 0;
    const bool ok = minidump::WriteMinidump(helper.pid(), fd.get(), 0, nullptr, {}, &err);
    EXPECT_TRUE(ok) << "round " << round << ": error " << err;
    if (!ok) {
      ++failures;
      continue;
    }
    MinidumpReader dump;
    ASSERT_TRUE(dump.Open(path, &error)) << error;
    // A lower bound only, since the number of threads changes from one moment to the next.
    EXPECT_GE(dump.threads().size(), 4u) << "round " << round;
  }
  // Threads may still end between the listing and the reading of their status; AllTasksReleased
  // passes over those whose status file is gone.
  EXPECT_TRUE(AllTasksReleased(helper.pid()));
}

}  // namespace
}  // namespace crash
