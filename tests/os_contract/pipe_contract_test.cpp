// The named pipe's overlapped connect, read and write, with a client in
// another process, as the pipe server relies on them.
#include "tests/os_contract/contract_support.h"

namespace crash::os_contract {
namespace {

constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

// The outcome of an overlapped operation once it is over.
struct Outcome {
  BOOL ok = FALSE;
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
};

class PipeContract : public OsContract {
 protected:
  void SetUp() override {
    name_ = UniquePipeName(CurrentTestName());
    event_ = os().CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipe_ = CreatePipe();
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE) << os().GetLastError();
  }
  void TearDown() override {
    if (pipe_ != INVALID_HANDLE_VALUE) os().CloseHandle(pipe_);
    if (event_) os().CloseHandle(event_);
  }

  Handle CreatePipe() {
    const std::u16string wide = Wide(name_);
    return os().CreateNamedPipeW(wide.c_str(), kOpenMode, kPipeMode, 1, 4096, 4096, 0, nullptr);
  }

  OVERLAPPED* Io() {
    io_ = OVERLAPPED{};
    os().ResetEvent(event_);
    io_.hEvent = event_;
    return &io_;
  }

  // Finishes an operation that was started: an immediate result is taken as
  // it is (wine does not signal the event of a read that fails at once with
  // ERROR_BROKEN_PIPE), a pending one through the event and its result.
  Outcome Finish(BOOL started, DWORD bytes) {
    if (started) return {TRUE, ERROR_SUCCESS, bytes};
    const DWORD error = os().GetLastError();
    // The count of an overlapped read that ends at once with ERROR_MORE_DATA
    // is GetOverlappedResult's: wine leaves ReadFile's own count at 0.
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return {FALSE, error, bytes};
    if (error == ERROR_IO_PENDING && os().WaitForSingleObject(event_, kPatience) != WAIT_OBJECT_0) {
      return {FALSE, WAIT_TIMEOUT, 0};
    }
    Outcome outcome;
    outcome.ok = os().GetOverlappedResult(pipe_, &io_, &outcome.bytes, FALSE);
    outcome.error = outcome.ok ? ERROR_SUCCESS : os().GetLastError();
    return outcome;
  }

  Outcome Connect() { return Finish(os().ConnectNamedPipe(pipe_, Io()), 0); }

  Outcome Read(char* buffer, DWORD size) {
    DWORD bytes = 0;
    const BOOL ok = os().ReadFile(pipe_, buffer, size, &bytes, Io());
    return Finish(ok, bytes);
  }

  Outcome Write(const std::string& text) {
    DWORD bytes = 0;
    const BOOL ok = os().WriteFile(pipe_, text.data(), static_cast<DWORD>(text.size()), &bytes, Io());
    return Finish(ok, bytes);
  }

  // A client process connected and accepted.
  std::unique_ptr<PeerProcess> ConnectedClient() {
    auto client = std::make_unique<PeerProcess>(std::vector<std::string>{"pipe-client", name_});
    const Outcome connected = Connect();
    EXPECT_TRUE(connected.ok || connected.error == ERROR_PIPE_CONNECTED) << connected.error;
    EXPECT_EQ(client->ReadLine(), "connected");
    return client;
  }

  std::string name_;
  Handle pipe_ = INVALID_HANDLE_VALUE;
  Handle event_ = nullptr;
  OVERLAPPED io_{};
};

TEST_P(PipeContract, SecondFirstInstanceOfTheNameIsRefused) {
  EXPECT_EQ(CreatePipe(), INVALID_HANDLE_VALUE);
  // Windows answers ERROR_ACCESS_DENIED; wine 8 answers ERROR_PIPE_BUSY.
  EXPECT_TRUE(os().GetLastError() == ERROR_ACCESS_DENIED || os().GetLastError() == ERROR_PIPE_BUSY)
      << os().GetLastError();
  ASSERT_TRUE(os().CloseHandle(pipe_));
  pipe_ = CreatePipe();
  EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << "closing the first instance frees the name";
}

TEST_P(PipeContract, PendingConnectCompletesWhenAClientConnectsAndNamesItsProcess) {
  ASSERT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  PeerProcess client({"pipe-client", name_});
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE)) << os().GetLastError();
  EXPECT_EQ(client.ReadLine(), "connected");

  ULONG clientId = 0;
  ASSERT_TRUE(os().GetNamedPipeClientProcessId(pipe_, &clientId));
  EXPECT_EQ(clientId, client.pid());
  BOOL sameUser = FALSE;
  ASSERT_TRUE(os().IsNamedPipeClientSameUser(pipe_, &sameUser)) << os().GetLastError();
  EXPECT_TRUE(sameUser);
  // The same answer through the client's process, opened with the rights the
  // server asks for.
  const Handle process = os().OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE,
                                          FALSE, clientId);
  ASSERT_NE(process, nullptr) << os().GetLastError();
  sameUser = FALSE;
  EXPECT_TRUE(os().IsProcessSameUser(process, &sameUser)) << os().GetLastError();
  EXPECT_TRUE(sameUser);
  // A client of our own program has our width: the same WOW64 state as ours
  // (none for a 64-bit program).
  BOOL theirs = 2;
  BOOL ours = 2;
  EXPECT_TRUE(os().IsWow64Process(process, &theirs)) << os().GetLastError();
  EXPECT_TRUE(os().IsWow64Process(os().GetCurrentProcess(), &ours)) << os().GetLastError();
  EXPECT_EQ(theirs, ours);
  if (sizeof(void*) == 8) {
    EXPECT_EQ(ours, FALSE);
  }
  os().CloseHandle(process);
}

TEST_P(PipeContract, ClientAlreadyThereGivesPipeConnected) {
  PeerProcess client({"pipe-client", name_});
  ASSERT_EQ(client.ReadLine(), "connected");
  EXPECT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  EXPECT_EQ(os().GetLastError(), ERROR_PIPE_CONNECTED);
}

TEST_P(PipeContract, MessagesKeepTheirBoundariesBothWays) {
  auto client = ConnectedClient();
  ASSERT_TRUE(client->WriteLine("send first"));
  ASSERT_EQ(client->ReadLine(), "sent");
  ASSERT_TRUE(client->WriteLine("send the second one"));
  ASSERT_EQ(client->ReadLine(), "sent");
  char buffer[64];
  Outcome read = Read(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(std::string(buffer, read.bytes), "first");
  read = Read(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(std::string(buffer, read.bytes), "the second one");

  const Outcome written = Write("reply");
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.bytes, 5u);
  ASSERT_TRUE(client->WriteLine("receive"));
  EXPECT_EQ(client->ReadLine(), "got reply");
}

// Whether the message is there before the read or arrives while it waits.
class OverLongMessage : public PipeContract {};

TEST_P(OverLongMessage, GivesMoreDataWithTheBufferFilled) {
  auto client = ConnectedClient();
  const std::string message = "abcdefghijklmnopqrstuvwxyz";
  char buffer[10];
  for (const bool readWaits : {false, true}) {
    SCOPED_TRACE(readWaits ? "read waits" : "message waiting");
    DWORD bytes = 0;
    BOOL ok = FALSE;
    if (readWaits) {
      ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
      ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(client->WriteLine("send " + message));
    ASSERT_EQ(client->ReadLine(), "sent");
    Outcome read;
    if (readWaits) {
      read = Finish(FALSE, 0);
    } else {
      ok = os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io());
      read = Finish(ok, bytes);
    }
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, ERROR_MORE_DATA);
    ASSERT_EQ(read.bytes, sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), message.substr(0, sizeof buffer));
    // Windows keeps the rest of the message for the next read; a Linux
    // record's rest is gone. Either way the next message starts clean.
    char rest[64];
    if (os().ReadFile(pipe_, rest, sizeof rest, &bytes, Io()) || os().GetLastError() != ERROR_IO_PENDING) {
      ASSERT_EQ(std::string(rest, bytes), message.substr(sizeof buffer));
    } else {
      ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));  // ends the waiting read
      ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
      client = ConnectedClient();
    }
  }
}

TEST_P(PipeContract, ClientThatHangsUpEndsTheReadWithBrokenPipe) {
  for (const bool readWaits : {false, true}) {
    SCOPED_TRACE(readWaits ? "read waits" : "before the read");
    auto client = ConnectedClient();
    char buffer[16];
    DWORD bytes = 0;
    if (readWaits) {
      ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
      ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(client->WriteLine("close"));
    ASSERT_EQ(client->ReadLine(), "closed");
    const Outcome read = readWaits ? Finish(FALSE, 0) : Read(buffer, sizeof buffer);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(read.bytes, 0u);
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  }
}

TEST_P(PipeContract, DisconnectEndsAWaitingReadAndThePipeListensAgain) {
  auto client = ConnectedClient();
  char buffer[16];
  DWORD bytes = 0;
  ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
  ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0) << "the read never ended";
  EXPECT_FALSE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE));

  ASSERT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  EXPECT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  PeerProcess next({"pipe-client", name_});
  EXPECT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(next.ReadLine(), "connected");
}

// A message that arrives just as the server disconnects: the read ends either
// with the message or with an error, never hangs, and the pipe listens again.
TEST_P(PipeContract, DisconnectRacingAnArrivingMessageAlwaysEndsTheRead) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto client = ConnectedClient();
    char buffer[16];
    DWORD bytes = 0;
    const BOOL started = os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io());
    ASSERT_TRUE(started || os().GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(client->WriteLine("send hello"));
    if (round % 2) os().Sleep(1);
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
    if (!started) {
      ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0) << "the read never ended";
      if (os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE)) {
        EXPECT_EQ(std::string(buffer, bytes), "hello");
      }
    }
    client.reset();
  }
}

CRASH_OS_CONTRACT_INSTANTIATE(PipeContract);
CRASH_OS_CONTRACT_INSTANTIATE(OverLongMessage);

}  // namespace
}  // namespace crash::os_contract
