// Crashes that are hard to dump, with real processes: a stack overflow, threads
// that will not stop, a traced process, a process whose main thread has ended,
// a SIGTRAP while threads are held, a process id passed on, a process killed in
// the middle of its full dump. Each: the dump is written and of the right
// process, and the process runs free afterwards. LLDB judges the backtraces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/minidump/minidump_writer.h"
#include "tests/minidump/writer_test_support.h"
#include "tools/dumpinfo/minidump_reader.h"

namespace crash {
namespace {

using dumpinfo::MinidumpReader;
using namespace minidump_test;

constexpr char kCallerText[] = "context of the caller";

// The task state letter, or 0 when it cannot be read.
char TaskState(pid_t pid, pid_t tid) {
  auto stat = minidump::ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  if (!stat) return 0;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() ? (*stat)[paren + 2] : 0;
}

// The first task found in `state`, waiting up to 10 s for one; 0 if none.
pid_t WaitForTaskIn(pid_t pid, char state) {
  for (int i = 0; i < 1000; ++i) {
    for (pid_t tid : Tasks(pid)) {
      if (TaskState(pid, tid) == state) return tid;
    }
    ::usleep(10000);
  }
  return 0;
}

std::vector<uint32_t> DumpedThreadIds(const MinidumpReader& dump) {
  std::vector<uint32_t> ids;
  for (const auto& t : dump.threads()) ids.push_back(t.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint32_t> LiveTaskIds(pid_t pid, pid_t except = 0) {
  std::vector<uint32_t> ids;
  for (pid_t tid : Tasks(pid)) {
    const char state = TaskState(pid, tid);
    if (tid != except && state != 'Z' && state != 'X' && state != 0) ids.push_back(static_cast<uint32_t>(tid));
  }
  return ids;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Written {
  DumpResult result;
  MinidumpReader dump;
  bool opened = false;
  std::string openError;
  std::string text;
};

// A main dump with the caller's text stream, through the registered entry.
void WriteMainDump(const std::string& name, const HelperProcess& helper, bool withException, Written* out) {
  const std::string path = TempDir() + "/" + name + ".dmp";
  auto ex = ExceptionFor(helper);
  out->result = WriteDumpFile(path, static_cast<DWORD>(helper.pid()), 0, withException ? &ex : nullptr,
                              {{0x10000, sizeof kCallerText, kCallerText}});
  out->opened = out->dump.Open(path, &out->openError);
  if (out->opened) out->text = out->dump.StreamText(0x10000).value_or("");
}

// ---------------------------------------------------------------------------
// After a stack overflow the stack pointer lies below the stack; the dump keeps
// the stack from the first readable byte above it, and LLDB unwinds the
// recursion.
class StackOverflowTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StackOverflowTest, TheBacktraceShowsTheRecursion) {
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(HELPER_PATH, {GetParam(), "--threads", "1"}, &error)) << error;
  Written w;
  WriteMainDump(std::string("overflow-") + GetParam(), helper, true, &w);
  ASSERT_TRUE(w.result.ok) << w.result.error;
  ASSERT_TRUE(w.opened) << w.openError;
  ASSERT_TRUE(w.dump.exception().has_value());
  auto crasher = std::find_if(w.dump.threads().begin(), w.dump.threads().end(),
                              [&](const auto& t) { return t.id == static_cast<uint32_t>(helper.tid()); });
  ASSERT_NE(crasher, w.dump.threads().end());
  EXPECT_GT(crasher->stackSize, 64u * 1024) << "the recursion's frames";
  EXPECT_LE(crasher->stackStart - crasher->registers.rsp, 4096u * 2) << "starts right above the stack pointer";
  EXPECT_TRUE(AllTasksReleased(helper.pid()));

  const std::string out = RunLldb(TempDir() + std::string("/overflow-") + GetParam() + ".dmp", {"bt 40"});
  EXPECT_GE(Count(out, "recurse_without_end"), 20u) << out;
}

INSTANTIATE_TEST_SUITE_P(Stacks, StackOverflowTest, ::testing::Values("overflow-thread", "overflow-main"),
                         [](const auto& info) { return std::string(info.param).substr(9); });

// ---------------------------------------------------------------------------
// Processes whose threads cannot all be stopped. Each is dumped; what could not
// be had is named in the dump's text.
struct HardCase {
  const char* name;
  bool underStrace;
  std::vector<std::string> args;
  // Run once the helper is ready; returns the task the case is about (or 0).
  std::function<pid_t(const HelperProcess&)> prepare;
  const char* note;           // in the dump's text
  bool onlyTheCrashingThread; // else: every live thread but the one prepared
  bool lldb;                  // the crashing function in LLDB's backtrace
};

class HardToStopTest : public ::testing::TestWithParam<HardCase> {};

TEST_P(HardToStopTest, TheDumpIsWrittenAndSaysWhatIsMissing) {
  const HardCase& c = GetParam();
  HelperProcess helper;
  std::string error;
  std::vector<std::string> args = c.args;
  if (c.underStrace) args.insert(args.begin(), {"-f", "-qq", "-o", "/dev/null", HELPER_PATH});
  ASSERT_TRUE(helper.Start(c.underStrace ? STRACE_PATH : HELPER_PATH, args, &error, !c.underStrace)) << error;
  const pid_t special = c.prepare ? c.prepare(helper) : 0;
  const bool crash = c.args.front() == "crash";
  const std::vector<uint32_t> expectedThreads =
      c.onlyTheCrashingThread ? std::vector<uint32_t>{static_cast<uint32_t>(helper.tid())} : LiveTaskIds(helper.pid(), special);

  Written w;
  WriteMainDump(std::string("hard-") + c.name, helper, crash, &w);
  ASSERT_TRUE(w.result.ok) << w.result.error;
  ASSERT_TRUE(w.opened) << w.openError;
  EXPECT_EQ(w.dump.processId(), std::optional<uint32_t>(static_cast<uint32_t>(helper.pid())));
  EXPECT_EQ(DumpedThreadIds(w.dump), expectedThreads);
  EXPECT_EQ(w.text.rfind(kCallerText, 0), 0u) << w.text;
  EXPECT_NE(w.text.find(c.note), std::string::npos) << w.text;
  if (special) {
    EXPECT_NE(w.text.find(std::to_string(special)), std::string::npos) << w.text;
  }
  if (!c.underStrace) {
    EXPECT_TRUE(AllTasksReleased(helper.pid()));
  }
  if (c.lldb) {
    const std::string out = RunLldb(TempDir() + "/hard-" + c.name + ".dmp", {"bt"});
    EXPECT_NE(out.find("crash_here_in_named_function"), std::string::npos) << out;
    EXPECT_NE(out.find("Crasher"), std::string::npos) << out;
  }
}

const HardCase kHardCases[] = {
    {"vfork_wait", false, {"vfork", "--threads", "2"},
     [](const HelperProcess& h) { return WaitForTaskIn(h.pid(), 'D'); }, "could not be stopped within", false, false},
    {"under_strace", true, {"crash", "--threads", "2"}, nullptr, "traced by process", true, true},
    {"main_thread_ended", false, {"crash", "--threads", "2", "--main-exits", "1"},
     [](const HelperProcess& h) {
       for (int i = 0; i < 1000 && TaskState(h.pid(), h.pid()) != 'Z'; ++i) ::usleep(10000);
       return h.pid();
     },
     "has ended", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, HardToStopTest, ::testing::ValuesIn(kHardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A process under a real tracer: our stopper is refused for the whole process,
// and the writer still writes what it can read.
TEST(MinidumpWriterTraced, TheStopperIsRefusedForTheWholeProcess) {
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(STRACE_PATH, {"-f", "-qq", "-o", "/dev/null", HELPER_PATH, "wait", "--threads", "2"}, &error,
                           false))
      << error;
  minidump::ThreadStopper stopper;
  errno = 0;
  EXPECT_FALSE(stopper.StopAll(helper.pid()));
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(stopper.threads().empty());
}

// ---------------------------------------------------------------------------
// A SIGTRAP that a thread receives while we stop it is handed back when it is
// released: the helper counts every SIGTRAP it raised that never reached its
// handler.
TEST(MinidumpWriterSignals, ASigtrapDuringTheDumpIsNotLost) {
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(HELPER_PATH, {"trap", "--threads", "1"}, &error, false)) << error;
  const std::string path = TempDir() + "/trap.dmp";
  for (int round = 0; round < 200; ++round) {
    linux_impl::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    uint32_t err = 0;
    ASSERT_TRUE(minidump::WriteMinidump(helper.pid(), fd.get(), 0, nullptr, {}, &err)) << err;
  }
  uint32_t counters[2] = {};
  iovec local{counters, sizeof counters};
  iovec remote{reinterpret_cast<void*>(uintptr_t{helper.pointers()} + 16), sizeof counters};
  ASSERT_EQ(::process_vm_readv(helper.pid(), &local, 1, &remote, 1, 0), static_cast<ssize_t>(sizeof counters));
  EXPECT_GT(counters[0], 200u) << "raised";
  EXPECT_EQ(counters[1], 0u) << "lost";
  EXPECT_TRUE(AllTasksReleased(helper.pid()));
}

// ---------------------------------------------------------------------------
// The process id may have been passed on to a new process since the handle was
// opened: the handle's process has ended, and the new one is never dumped.
TEST(MinidumpWriterIdentity, AProcessIdPassedOnIsNotDumpedInsteadOfTheOneThatEnded) {
  HelperProcess ended;
  std::string error;
  ASSERT_TRUE(ended.Start(HELPER_PATH, {"wait", "--threads", "0"}, &error)) << error;
  linux_impl::Fd endedPidfd(static_cast<int>(::syscall(SYS_pidfd_open, ended.pid(), 0)));
  ASSERT_TRUE(endedPidfd.valid());
  ended.Stop();

  HelperProcess now;
  ASSERT_TRUE(now.Start(HELPER_PATH, {"wait", "--threads", "2"}, &error)) << error;
  // The state after the id was reused: the handle of the one, the id of the other.
  ProcessHandle stale(now.pid(), std::move(endedPidfd));
  const std::string path = TempDir() + "/reused.dmp";
  DumpResult r = WriteDumpFile(path, static_cast<DWORD>(now.pid()), 0, nullptr,
                               {{0x10000, sizeof kCallerText, kCallerText}}, stale.get());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_INVALID_HANDLE);
  MinidumpReader dump;
  ASSERT_TRUE(dump.Open(path, &error)) << error;
  EXPECT_TRUE(dump.threads().empty()) << "nothing of the other process";
  EXPECT_TRUE(dump.memory().empty());
  EXPECT_NE(dump.StreamText(0x10000).value_or("").find("had ended before it could be dumped"), std::string::npos);
  EXPECT_TRUE(AllTasksReleased(now.pid()));
}

// ---------------------------------------------------------------------------
// Killed in the middle of its full dump: the full dump keeps the memory copied
// so far and is still a dump; the main dump after it says the process is gone.
TEST(MinidumpWriterVanishing, AProcessKilledDuringItsFullDumpLeavesReadableDumps) {
  HelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.Start(HELPER_PATH, {"wait", "--threads", "3", "--heap", "64"}, &error)) << error;
  const pid_t pid = helper.pid();
  minidump::WriterHooks hooks;
  hooks.afterFirstMemoryChunk = [](pid_t target) {
    ::kill(target, SIGKILL);
    // Until its memory is gone, so that the copy meets the end for certain.
    const std::string maps = "/proc/" + std::to_string(target) + "/maps";
    for (int i = 0; i < 1000; ++i) {
      auto text = minidump::ReadWholeFile(maps);
      if (!text || text->empty()) break;
      ::usleep(5000);
    }
  };
  const minidump::UserStream text{0x10000, kCallerText, sizeof kCallerText};
  const std::string fullPath = TempDir() + "/killed-full.dmp";
  {
    linux_impl::Fd fd(::open(fullPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    uint32_t err = 0;
    EXPECT_FALSE(minidump::WriteMinidump(pid, fd.get(), 0x2 | 0x4, nullptr, {&text, 1}, &err, &hooks));
    EXPECT_EQ(err, ERROR_INVALID_HANDLE);
  }
  MinidumpReader full;
  ASSERT_TRUE(full.Open(fullPath, &error)) << error;
  uint64_t copied = 0;
  for (const auto& r : full.memory()) copied += r.full ? r.size : 0;
  EXPECT_GE(copied, 8u << 20) << "the first chunk";
  EXPECT_LT(copied, helper.heapSize());
  EXPECT_EQ(full.threads().size(), 4u);
  const std::string fullText = full.StreamText(0x10000).value_or("");
  EXPECT_EQ(fullText.rfind(kCallerText, 0), 0u) << fullText;
  EXPECT_NE(fullText.find("the process ended while its memory was copied"), std::string::npos) << fullText;

  const std::string mainPath = TempDir() + "/killed-main.dmp";
  {
    linux_impl::Fd fd(::open(mainPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    uint32_t err = 0;
    EXPECT_FALSE(minidump::WriteMinidump(pid, fd.get(), 0, nullptr, {&text, 1}, &err));
    EXPECT_EQ(err, ERROR_INVALID_HANDLE);
  }
  MinidumpReader main;
  ASSERT_TRUE(main.Open(mainPath, &error)) << error;
  EXPECT_EQ(main.processId(), std::optional<uint32_t>(static_cast<uint32_t>(pid)));
  EXPECT_NE(main.StreamText(0x10000).value_or("").find("had ended before it could be dumped"), std::string::npos);
  const std::string out = RunLldb(fullPath, {"thread list"});
  EXPECT_NE(out.find("tid = " + std::to_string(pid)), std::string::npos) << "LLDB opens the cut-short dump:\n" << out;
}

}  // namespace
}  // namespace crash
