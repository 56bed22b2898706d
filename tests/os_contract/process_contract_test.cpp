// Another process's memory and handles, as the dump writer and the pipe
// server rely on them.
#include <cstring>

#include "tests/os_contract/contract_support.h"

namespace crash::os_contract {
namespace {

using ProcessContract = OsContract;

TEST_P(ProcessContract, ReadProcessMemoryOfAnotherProcessReportsWhatItCopiedUpToAHole) {
  PeerProcess peer({"memory"});
  const std::string line = peer.ReadLine();
  ASSERT_EQ(line.rfind("address ", 0), 0u) << line;
  const auto* tail = reinterpret_cast<const char*>(static_cast<uintptr_t>(std::stoull(line.substr(8), nullptr, 16)));
  Owned process(os(), os().OpenProcess(GENERIC_ALL, FALSE, peer.pid()));
  ASSERT_TRUE(process) << os().GetLastError();

  char buffer[32] = {};
  SIZE_T copied = 0;
  ASSERT_TRUE(os().ReadProcessMemory(process.get(), tail, buffer, 16, &copied)) << os().GetLastError();
  EXPECT_EQ(copied, 16u);
  EXPECT_EQ(std::string(buffer, 16), "0123456789abcdef");

  if (RunningUnderWine(os())) {
    // Seen under wine 8: memory another process reserved but never committed
    // reads as zeros (32 bytes "copied", TRUE); Windows refuses it.
    GTEST_SKIP() << "wine reads another process's uncommitted memory";
  }

  // Across the end of the mapping: Windows refuses it as a partial copy,
  // Linux succeeds with the short count; either way what is reported as
  // copied is the readable part's start, never the whole.
  std::memset(buffer, 0, sizeof buffer);
  copied = 12345;
  const BOOL across = os().ReadProcessMemory(process.get(), tail, buffer, sizeof buffer, &copied);
  if (!across) {
    EXPECT_EQ(os().GetLastError(), ERROR_PARTIAL_COPY);
  }
  ASSERT_LE(copied, 16u);
  EXPECT_EQ(std::string(buffer, copied), std::string("0123456789abcdef").substr(0, copied));

  // Entirely in the hole.
  EXPECT_FALSE(os().ReadProcessMemory(process.get(), tail + 16, buffer, 8, &copied));
  EXPECT_EQ(os().GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(copied, 0u);
}

TEST_P(ProcessContract, ReadProcessMemoryReadsThisProcessThroughGetCurrentProcess) {
  const char text[] = "in our own memory";
  char buffer[sizeof text] = {};
  SIZE_T copied = 0;
  ASSERT_TRUE(os().ReadProcessMemory(os().GetCurrentProcess(), text, buffer, sizeof text, &copied));
  EXPECT_EQ(copied, sizeof text);
  EXPECT_STREQ(buffer, text);
}

TEST_P(ProcessContract, OpeningAProcessThatIsGoneFailsAndWaitingOnOneThatEndsCompletes) {
  PeerProcess peer({"memory"});
  ASSERT_NE(peer.ReadLine(), "");
  Owned process(os(), os().OpenProcess(GENERIC_ALL, FALSE, peer.pid()));
  ASSERT_TRUE(process);
  EXPECT_EQ(os().WaitForSingleObject(process.get(), 0), WAIT_TIMEOUT);
  peer.CloseInput();
  EXPECT_EQ(os().WaitForSingleObject(process.get(), kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(peer.Wait(), 0);

  // No process has this id: process ids are multiples of 4 on Windows and
  // limited far below this on Linux.
  EXPECT_EQ(os().OpenProcess(GENERIC_ALL, FALSE, 0x7FFFFFF3u), nullptr);
  EXPECT_EQ(os().GetLastError(), ERROR_INVALID_PARAMETER);
}

// The rights of a duplicated handle are exactly those asked for.
struct Rights {
  const char* name;
  DWORD access;
  const char* setLine;
  const char* waitLine;
  bool setInTheEnd;
};

class DuplicateHandleContract : public WindowsContract {};

TEST_P(DuplicateHandleContract, HandleInAnotherProcessHasExactlyTheRightsAsked) {
  const Rights cases[] = {
      {"modify only", EVENT_MODIFY_STATE, "set 1 0", "wait 4294967295 5", true},
      {"wait only", SYNCHRONIZE, "set 0 5", "wait 258 0", false},
      {"both", SYNCHRONIZE | EVENT_MODIFY_STATE, "set 1 0", "wait 0 0", false},  // its own wait took the signal
  };
  for (const Rights& rights : cases) {
    SCOPED_TRACE(rights.name);
    Owned event(os(), os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
    PeerProcess peer({"event-user"});
    ASSERT_EQ(peer.ReadLine(), "ready");
    Owned process(os(), os().OpenProcess(GENERIC_ALL, FALSE, peer.pid()));
    ASSERT_TRUE(process);
    Handle remote = nullptr;
    ASSERT_TRUE(os().DuplicateHandle(os().GetCurrentProcess(), event.get(), process.get(), &remote, rights.access,
                                     FALSE, 0))
        << os().GetLastError();
    char hex[32];
    std::snprintf(hex, sizeof hex, "handle %llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(remote)));
    ASSERT_TRUE(peer.WriteLine(hex));
    EXPECT_EQ(peer.ReadLine(), rights.setLine);
    EXPECT_EQ(peer.ReadLine(), rights.waitLine);
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(os().WaitForSingleObject(event.get(), 0), rights.setInTheEnd ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  }
}

CRASH_OS_CONTRACT_INSTANTIATE(ProcessContract);
CRASH_OS_CONTRACT_INSTANTIATE(DuplicateHandleContract);

}  // namespace
}  // namespace crash::os_contract
