// The crash context of a real client process: a helper lays out its variables
// below 4 GiB and the server's reads go through the real ReadProcessMemory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/dump_request_pipeline.h"
#include "context/crash_context.h"

// Starts a helper process, reads the six addresses it prints, and puts them with its process id
// into the message from which each test builds a ClientRecord. The record then gets a process
// handle, CollectCrashContext reads the helper's memory through that handle, and
// RecordCrashContext leaves the outcome in contextText and customItems, which the tests compare. A
// test must check ready() before using the addresses and must open the process before collecting.
// The later tests bend one condition each: no items, a bad pointer, or a process that has already
// ended.
extern char** environ;

namespace crash {
namespace {

// A running helper client; its standard input closing ends it.
class HelperClient {
 public:
  // A constructor cannot return an error, so each failure simply leaves ready_ false, and the
  // tests assert ready() before anything else. The given strings become the helper's arguments
  // after its own path.
  explicit HelperClient(std::vector<std::string> args) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the raw pipe ends out of the helper; only the copies made by dup2
    // survive there. If the helper inherited the write end of its own standard input, it would
    // never see that input close, and the wait in the destructor would hang.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    args.insert(args.begin(), CONTEXT_CLIENT_HELPER_PATH);
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn; that is why the helper path is inserted first.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    stdin_ = toChild[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(fromChild[0]);
      return;
    }
    // One line: the six addresses.
    FILE* out = ::fdopen(fromChild[0], "r");
    char line[256] = {};
    // This blocks until the helper has printed its line or has exited. Exit shows up as end of
    // file because the parent has already closed its own copy of the write end.
    if (out && std::fgets(line, sizeof line, out)) {
      std::istringstream in(line);
      in >> pythonInfoAddr >> pythonInfoLenAddr >> itemValueListAddr >> itemKeyListPtrAddr >> itemValueLenAddr >>
          itemCountAddr;
      // The stream fails if fewer than six numbers arrive or if one does not fit into 32 bits, so
      // an address above 4 GiB also leaves the client not ready.
      ready_ = static_cast<bool>(in);
    }
    if (out) std::fclose(out);
  }
  // The order matters: closing the pipe is what makes the helper end, so waiting first would block
  // forever. The wait also reaps the process.
  ~HelperClient() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Waiting after the signal makes sure that the process is gone before the test goes on. The id
  // is then reset so that the destructor does not wait for it again.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  PipeMessage Message() const {
    PipeMessage message{};
    message.kind = static_cast<uint32_t>(MessageKind::Register);
    message.processId = static_cast<uint32_t>(pid_);
    message.pythonInfoAddr = pythonInfoAddr;
    message.pythonInfoLenAddr = pythonInfoLenAddr;
    message.itemValueListAddr = itemValueListAddr;
    message.itemKeyListPtrAddr = itemKeyListPtrAddr;
    message.itemValueLenAddr = itemValueLenAddr;
    message.itemCountAddr = itemCountAddr;
    return message;
  }

  uint32_t pythonInfoAddr = 0, pythonInfoLenAddr = 0, itemValueListAddr = 0, itemKeyListPtrAddr = 0,
           itemValueLenAddr = 0, itemCountAddr = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// The copy writes no terminator; it relies on make_unique value-initialising the array and on both
// names being shorter than the name field.
void GiveVersionEntry(ClientRecord& record) {
  record.customInfoCount = 2;
  record.customInfo = std::make_unique<CustomInfoEntry[]>(2);
  const std::u16string names[] = {u"product", u"version"};
  for (int i = 0; i < 2; ++i) std::copy(names[i].begin(), names[i].end(), record.customInfo[i].name);
}

uint64_t PeakMegabytesOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is given in kB and the result is rounded down to whole megabytes: 5000 kB is 5120000
    // bytes, which shifts down to 4. If the line is missing, the largest possible value is
    // returned instead.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024 >> 20;
  }
  return ~uint64_t{0};
}

class RealClientTest : public ::testing::Test {
 protected:
  void Open(ClientRecord& record, const HelperClient& client) {
    record.clientProcess = os_.OpenProcess(GENERIC_ALL, FALSE, static_cast<DWORD>(client.pid()));
    ASSERT_NE(record.clientProcess, nullptr) << "OpenProcess failed: " << os_.GetLastError();
  }
  Os& os_ = SystemOs();
};

TEST_F(RealClientTest, ReadsItemsAndScriptRuntimeText) {
  // An argument cannot carry a real NUL, so the one in "cut" travels as a backslash and a 0; the
  // value expected back ends there, as "ab". "debug" is given twice, and the later value is
  // expected to win.
  HelperClient client({"Python 3.11.4 (main)", "url=http://127.0.0.1:8080/upload", "empty=", "cut=ab\\0cd",
                       "after=next", "debug=1", "debug=2"});
  ASSERT_TRUE(client.ready());
  ClientRecord record(nullptr, os_, client.Message());
  Open(record, client);
  GiveVersionEntry(record);
  // One entry that the client does not send and one that it does: the first must survive the
  // collection and the second must be overwritten, which shows that items are merged into the map.
  record.customItems["earlier"] = "stays";
  record.customItems["url"] = "replaced";

  const uint64_t peakBefore = PeakMegabytesOf(client.pid());
  RecordCrashContext(record, CollectCrashContext(os_, record));
  const uint64_t peakAfter = PeakMegabytesOf(client.pid());

  const std::string& text = record.contextText;
  const std::string head = "Python 3.11.4 (main)Info: dmp type is out of process!\nSystem Memory Info:";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(record.customItems, (std::map<std::string, std::string>{{"url", "http://127.0.0.1:8080/upload"},
                                                                     {"empty", ""},
                                                                     {"cut", "ab"},
                                                                     {"after", "next"},
                                                                     {"debug", "2"},
                                                                     {"earlier", "stays"}}));
  // The memory line is the client's own peak working set, which only grows
  // while the client starts up.
  const std::string key = "\n  Current Process Memory: ";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  // stoull stops at the first character that is not a digit, so whatever follows the number does
  // not matter.
  const uint64_t shown = std::stoull(text.substr(at + key.size()));
  EXPECT_GE(shown, peakBefore);
  EXPECT_LE(shown, peakAfter);
  EXPECT_NE(text.find("\nSystem Disk Info:\n  Disk "), std::string::npos) << text;
}

TEST_F(RealClientTest, ItemCountZeroAndEmptyScriptRuntimeText) {
  HelperClient client({""});
  ASSERT_TRUE(client.ready());
  ClientRecord record(nullptr, os_, client.Message());
  Open(record, client);
  GiveVersionEntry(record);
  RecordCrashContext(record, CollectCrashContext(os_, record));
  const std::string head =
      "Warning: cusomt dump info item count is 0!Info: dmp type is out of process!\nSystem Memory Info:";
  EXPECT_EQ(record.contextText.substr(0, head.size()), head) << record.contextText;
  EXPECT_TRUE(record.customItems.empty());
}

TEST_F(RealClientTest, UnmappedPointerIsAPartialCopy) {
  HelperClient client({"py", "k=v"});
  ASSERT_TRUE(client.ready());
  PipeMessage message = client.Message();
  message.pythonInfoAddr = 0x10;  // the first page is never mapped
  ClientRecord record(nullptr, os_, message);
  Open(record, client);
  RecordCrashContext(record, CollectCrashContext(os_, record));
  // 299 is ERROR_PARTIAL_COPY. The length address is still good, so the failure comes from the
  // text pointer alone.
  const std::string head = "\n get python info addr error, error code:299Info: dmp type is out of process!";
  EXPECT_EQ(record.contextText.substr(0, head.size()), head) << record.contextText;
  EXPECT_TRUE(record.customItems.empty());  // no "version" entry
}

TEST_F(RealClientTest, ClientThatHasEndedFailsAtTheFirstRead) {
  HelperClient client({"py", "k=v"});
  ASSERT_TRUE(client.ready());
  ClientRecord record(nullptr, os_, client.Message());
  Open(record, client);
  GiveVersionEntry(record);
  // The message and the handle have to exist before this call, because Kill() resets the process
  // id. The reads therefore fail on a handle that was opened properly.
  client.Kill();
  RecordCrashContext(record, CollectCrashContext(os_, record));
  const std::string head = "Error: read custom dump item count failed , error code : ";
  ASSERT_EQ(record.contextText.substr(0, head.size()), head) << record.contextText;
  // The number, then the script-runtime part fails as well.
  EXPECT_NE(record.contextText.find("\n get python info length error, error code:"), std::string::npos);
  EXPECT_NE(record.contextText.find("\n  Get Process Memory Info error by CollectSystemMemoryInfo, error code: "),
            std::string::npos)
      << record.contextText;
}

}  // namespace
}  // namespace crash
