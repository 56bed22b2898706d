// A whole dump request with nothing faked: a real client process, the real
// built-in "dbghelp.dll" and "rpcrt4.dll", real files. The user streams must
// arrive in the minidump file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/dump_request_pipeline.h"
#include "dump/dump_message_buffer.h"
#include "dump/dump_request.h"
#include "dump/dump_writer.h"
#include "pipe_server/client_record.h"
#include "platform/utf.h"
#include "tests/dump/dump_test_support.h"

namespace crash {
namespace {

// Copies with memcpy because the offset need not be aligned for a uint32_t. The bytes are taken in
// the machine's own order, so the result is the little-endian value on little-endian hardware.
// There is no bounds check: the caller must already know that offset + 4 lies within the string.
uint32_t Le32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// Whether the built-in MiniDumpWriteDump is more than a placeholder yet.
bool MinidumpWriterAvailable(Os& os) {
  Handle dbghelp = os.LoadLibraryW(u"dbghelp.dll");
  auto write = reinterpret_cast<MiniDumpWriteDumpFn>(os.GetProcAddress(dbghelp, "MiniDumpWriteDump"));
  // Cleared first, so that an ERROR_CALL_NOT_IMPLEMENTED seen afterwards comes from this call and
  // not from an earlier one.
  os.SetLastError(0);
  const BOOL ok = write ? write(nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr) : FALSE;
  // A working writer may also refuse these null arguments, so FALSE alone proves nothing; only
  // that error code marks a placeholder. The error is read before FreeLibrary, which could replace
  // it.
  const bool available = write && (ok || os.GetLastError() != ERROR_CALL_NOT_IMPLEMENTED);
  os.FreeLibrary(dbghelp);
  return available;
}

TEST(DumpEndToEndTest, UserStreamsOfARealClientReachTheMinidump) {
  Os& os = SystemOs();
  if (!MinidumpWriterAvailable(os)) GTEST_SKIP() << "the built-in MiniDumpWriteDump is not written yet";

  // The client's variables below 4 GiB: exception pointers (0: no crash), thread
  // id, and the assertion record, filled by the child after the fork.
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // The cast loses nothing because MAP_32BIT keeps the page low, and the message carries client
  // addresses in 32 bits.
  const auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The mapping is private, so the child's writes land in its own copy at the same address and the
  // parent's page stays zero. The streams can match only if they are read from the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* bytes = static_cast<uint8_t*>(page);
    std::memset(bytes, 0, 8);
    // The bytes run 255, 254, ... 0 and then start again at 255, so a shifted or cut record would
    // not compare equal.
    for (size_t i = 0; i < kAssertionRecordSize; ++i) bytes[64 + i] = static_cast<uint8_t>(255 - i % 256);
    const uint32_t tid = static_cast<uint32_t>(::gettid());
    std::memcpy(bytes + 4, &tid, 4);
    // Sent only after the variables are filled; the parent's read waits for this byte and so
    // cannot see them half written.
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    // The child must never return into the test framework, and must stay alive while its memory is
    // read. The guard's SIGKILL ends it.
    for (;;) ::pause();
  }
  // Set up straight after the fork, so that a failing ASSERT, which returns from the test, still
  // kills and reaps the child.
  struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{child};
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  testing::TempDir dir;
  PipeMessage m{};
  m.processId = static_cast<uint32_t>(child);
  m.dumpType = MiniDumpNormal;
  m.exceptionInfoAddr = base;
  m.threadIdAddr = base + 4;
  m.assertionRecordAddr = base + 64;
  std::string mainText;
  {
    ClientRecord client(nullptr, os, m);
    client.contextText = "end to end";
    client.clientProcess = os.OpenProcess(GENERIC_ALL, FALSE, m.processId);
    // Manual reset and initially unsignalled, so the zero-timeout wait below succeeds only if the
    // request has set it.
    client.doneEvent = os.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(client.clientProcess, nullptr);
    ASSERT_NE(client.doneEvent, nullptr);
    const std::string before = DumpMessageBuffer::Instance().MessageText();
    WriteDumpForClient(os, dir.wide(), client, nullptr, nullptr);
    EXPECT_EQ(testing::LinesSince(before), std::vector<std::string>{});
    EXPECT_EQ(os.WaitForSingleObject(client.doneEvent, 0), WAIT_OBJECT_0);
    ASSERT_FALSE(client.dumpPath.empty());
    // The request added no lines, so the buffer read now still equals the text the writer appended
    // to the context.
    mainText = "end to end" + DumpMessageBuffer::Instance().MessageText();
    const std::string dump = testing::ReadWholeFile(Utf16ToUtf8(client.dumpPath));

    // A minidump header is 32 bytes; the stream count is at offset 8 and the directory's position
    // at offset 12.
    ASSERT_GE(dump.size(), 32u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    const uint32_t count = Le32(dump, 8), directory = Le32(dump, 12);
    // Widened to size_t so that a bad count cannot wrap the sum. With 3 streams and a directory at
    // 32, the directory ends at 32 + 36 = 68.
    ASSERT_LE(size_t{directory} + 12 * size_t{count}, dump.size());
    std::map<uint32_t, std::string> streams;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t entry = directory + 12 * size_t{i};
      const uint32_t type = Le32(dump, entry), size = Le32(dump, entry + 4), rva = Le32(dump, entry + 8);
      ASSERT_LE(size_t{rva} + size, dump.size());
      streams[type] = dump.substr(rva, size);
    }
    ASSERT_TRUE(streams.count(kThreadInfoStream));
    // Without exception pointers this stream is 12 zero bytes, although the child did store a real
    // thread id.
    EXPECT_EQ(streams[kThreadInfoStream], std::string(12, '\0'));
    ASSERT_TRUE(streams.count(kAssertionRecordStream));
    std::string assertion(kAssertionRecordSize, '\0');
    for (size_t i = 0; i < kAssertionRecordSize; ++i) assertion[i] = static_cast<char>(255 - i % 256);
    EXPECT_EQ(streams[kAssertionRecordStream], assertion);
    ASSERT_TRUE(streams.count(kContextTextStream));
    EXPECT_EQ(streams[kContextTextStream], mainText + '\0');
  }
  ::munmap(page, 4096);
}

}  // namespace
}  // namespace crash
