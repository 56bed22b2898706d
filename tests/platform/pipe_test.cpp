// The named pipe of the Linux layer, seen from both ends: the server through
// the layer, the client through raw socket calls (in this process or in the
// peer process), so the contract a client relies on is checked as well.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/peer_socket.h"
#include "tests/platform/platform_test_support.h"

namespace crash::platform_test {
namespace {

Os& os() { return SystemOs(); }

constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

Handle CreatePipe(const std::string& name) {
  return os().CreateNamedPipeW(Wide(name).c_str(), kOpenMode, kPipeMode, 1, 512, 512, 0, nullptr);
}

// A server's pipe with its OVERLAPPED and manual-reset event, as the server
// holds them, and a name no other test uses.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = UniquePipeName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    pipe_ = CreatePipe(name_);
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE) << "error " << os().GetLastError();
    event_ = os().CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(event_);
    io_.hEvent = event_;
  }
  void TearDown() override {
    if (pipe_ != INVALID_HANDLE_VALUE) os().CloseHandle(pipe_);
    if (event_) os().CloseHandle(event_);
  }

  // Resets the OVERLAPPED for the next operation, keeping its event.
  OVERLAPPED* Io() {
    Handle event = io_.hEvent;
    io_ = OVERLAPPED{};
    io_.hEvent = event;
    return &io_;
  }

  // Accepts a client that is already connecting (or is about to).
  void AcceptClient() {
    if (os().ConnectNamedPipe(pipe_, Io())) return;
    const DWORD error = os().GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return;
    ASSERT_EQ(error, ERROR_IO_PENDING);
    ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
    DWORD bytes = 0;
    ASSERT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE)) << os().GetLastError();
  }

  // Reads one message, waiting for it if need be. The layer's result and error.
  struct ReadOutcome {
    BOOL ok;
    DWORD error;
    DWORD bytes;
  };
  ReadOutcome ReadMessage(void* buffer, DWORD size) {
    DWORD bytes = 0;
    if (os().ReadFile(pipe_, buffer, size, &bytes, Io())) return {TRUE, ERROR_SUCCESS, bytes};
    DWORD error = os().GetLastError();
    if (error != ERROR_IO_PENDING) return {FALSE, error, bytes};
    if (os().WaitForSingleObject(event_, kPatience) != WAIT_OBJECT_0) return {FALSE, WAIT_TIMEOUT, 0};
    const BOOL ok = os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE);
    return {ok, ok ? ERROR_SUCCESS : os().GetLastError(), bytes};
  }

  std::string name_;
  Handle pipe_ = INVALID_HANDLE_VALUE;
  Handle event_ = nullptr;
  OVERLAPPED io_{};
};

// ---------------------------------------------------------------------------
// The name and the single instance.

TEST_F(PipeTest, SecondInstanceOfTheNameIsRefused) {
  EXPECT_EQ(CreatePipe(name_), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);

  // A second server process meets the same refusal.
  Peer second({"serve", name_});
  EXPECT_EQ(second.ReadLine(), "fail: CreateNamedPipeW 5");

  // Closing the first instance frees the name.
  ASSERT_TRUE(os().CloseHandle(pipe_));
  pipe_ = CreatePipe(name_);
  EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
}

TEST(PipeName, EmptyOrTooLongForASocketAddressIsRefused) {
  const std::string tooLong = UniquePipeName(std::string(120, 'n'));
  for (const std::string& name : {std::string(), tooLong}) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(CreatePipe(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_NAME);
  }
}

// The pipe "\\.\pipe\crashdump\NAME" is the socket file NAME in the per-user
// directory, for our user alone.
TEST_F(PipeTest, PipeIsTheSocketFileOfItsNameInTheUserDirectory) {
  const std::string path = crash::testing::UserDirectory() + "/t-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 077, 0u);
  ScopedFd client(ConnectToPipe(name_));
  EXPECT_GE(client.get(), 0) << std::strerror(errno);
}

// A killed server leaves its socket file behind. Only the holder of a named
// mutex (the server's single-instance lock) removes it; anyone else is
// refused, as by a live instance. A live instance is never removed.
TEST(PipeName, AStaleSocketFileIsReplacedOnlyByTheLockHolder) {
  const std::string name = UniquePipeName("stale");
  {
    const sockaddr_un address = crash::testing::PipeAddress(name);
    ScopedFd leftover(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(leftover.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  EXPECT_EQ(CreatePipe(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);

  OwnedHandle lock(os().CreateMutexW(nullptr, TRUE, u"{stale-test-lock}"));
  ASSERT_TRUE(lock.get());
  OwnedHandle pipe(CreatePipe(name));
  ASSERT_NE(pipe.get(), INVALID_HANDLE_VALUE) << os().GetLastError();
  ScopedFd client(ConnectToPipe(name));
  EXPECT_GE(client.get(), 0) << std::strerror(errno);

  EXPECT_EQ(CreatePipe(name), INVALID_HANDLE_VALUE);  // the live one stays
  EXPECT_EQ(os().GetLastError(), ERROR_ACCESS_DENIED);
}

// A name that is not one file name in the directory is refused.
TEST(PipeName, NamesOutsideTheDirectoryAreRefused) {
  for (const std::string& name : {std::string("crash_handler_server"), std::string("\\\\.\\pipe\\crashdump\\a\\b"),
                                  std::string("\\\\.\\pipe\\crashdump\\..\\x"), std::string("\\\\.\\pipe\\crashdump\\a/b"),
                                  std::string("\\\\.\\pipe\\crashdump\\..")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreatePipe(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(os().GetLastError(), ERROR_INVALID_NAME);
  }
}

TEST_F(PipeTest, NameIsUtf8OfTheWideName) {
  os().CloseHandle(pipe_);
  const std::string name = name_ + "-\xC3\xA9t\xC3\xA9";  // "-été"
  pipe_ = CreatePipe(name);
  ASSERT_NE(pipe_, INVALID_HANDLE_VALUE);
  ScopedFd client(ConnectToPipe(name));
  EXPECT_GE(client.get(), 0) << std::strerror(errno);
}

// ---------------------------------------------------------------------------
// Connecting.

TEST_F(PipeTest, PendingConnectCompletesThroughTheEventWhenAClientConnects) {
  ASSERT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(io_.Internal, STATUS_PENDING);
  DWORD bytes = 0;
  EXPECT_FALSE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE));
  EXPECT_EQ(os().GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(os().WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  ULONG pid = 0;
  EXPECT_FALSE(os().GetNamedPipeClientProcessId(pipe_, &pid));
  EXPECT_EQ(os().GetLastError(), ERROR_PIPE_NOT_CONNECTED);

  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  EXPECT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE));
  EXPECT_EQ(io_.Internal, STATUS_SUCCESS);
  ASSERT_TRUE(os().GetNamedPipeClientProcessId(pipe_, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
}

TEST_F(PipeTest, ClientAlreadyWaitingGivesPipeConnected) {
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  EXPECT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  EXPECT_EQ(os().GetLastError(), ERROR_PIPE_CONNECTED);
  // The connection is usable at once.
  ASSERT_TRUE(SendText(client.get(), "hello"));
  char buffer[16];
  const ReadOutcome read = ReadMessage(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(std::string(buffer, read.bytes), "hello");
}

// As on Windows: a client that connected and closed before the server's
// ConnectNamedPipe is ERROR_NO_DATA; once disconnected, the instance takes
// the next client.
TEST_F(PipeTest, ClientThatConnectedAndLeftGivesNoData) {
  {
    ScopedFd gone(ConnectToPipe(name_));
    ASSERT_GE(gone.get(), 0);
  }
  EXPECT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  EXPECT_EQ(os().GetLastError(), ERROR_NO_DATA);
  ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  EXPECT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  EXPECT_EQ(os().GetLastError(), ERROR_PIPE_CONNECTED);
}

// Only one connection is served at a time; the next client waits in the
// listen queue, and the credentials name whichever process connected.
TEST_F(PipeTest, ServesOneClientAtATimeAndNamesEachByItsProcess) {
  Peer first({"connect", name_});
  ASSERT_EQ(first.ReadLine(), "connected");
  Peer second({"connect", name_});
  ASSERT_EQ(second.ReadLine(), "connected");

  for (Peer* peer : {&first, &second}) {
    AcceptClient();
    ULONG pid = 0;
    ASSERT_TRUE(os().GetNamedPipeClientProcessId(pipe_, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(peer->pid()));
    BOOL sameUser = FALSE;
    ASSERT_TRUE(os().IsNamedPipeClientSameUser(pipe_, &sameUser));
    EXPECT_TRUE(sameUser);
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
    EXPECT_FALSE(os().GetNamedPipeClientProcessId(pipe_, &pid));
    EXPECT_EQ(os().GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  }
}

// A peer that connects and stays silent never keeps a client that has sent its
// message waiting, not even behind a crowd of silent ones larger than the pipe
// keeps (within the listen queue); the silent ones are still served later.
TEST_F(PipeTest, AClientThatSentIsServedBeforeSilentOnesThatCameEarlier) {
  for (const int silentCount : {1, 100}) {
    SCOPED_TRACE(silentCount);
    std::vector<std::unique_ptr<ScopedFd>> silent;
    for (int i = 0; i < silentCount; ++i) {
      silent.push_back(std::make_unique<ScopedFd>(ConnectToPipe(name_)));
      ASSERT_GE(silent.back()->get(), 0) << std::strerror(errno);
    }
    ScopedFd sender(ConnectToPipe(name_));
    ASSERT_GE(sender.get(), 0) << std::strerror(errno);
    ASSERT_TRUE(SendText(sender.get(), "first"));
    AcceptClient();
    char buffer[16];
    ReadOutcome read = ReadMessage(buffer, sizeof buffer);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(std::string(buffer, read.bytes), "first");
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));

    // The oldest silent peer still connected comes next.
    int next = -1;
    for (int i = 0; i < silentCount; ++i) {
      pollfd p{silent[i]->get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) {
        next = i;
        break;
      }
    }
    ASSERT_GE(next, 0) << "every silent peer was dropped";
    if (silentCount == 1) {
      EXPECT_EQ(next, 0);
    }
    ASSERT_TRUE(SendText(silent[next]->get(), "late"));
    AcceptClient();
    read = ReadMessage(buffer, sizeof buffer);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(std::string(buffer, read.bytes), "late");
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
    silent.clear();
    // Those left waiting have gone: each is served as a hung-up client.
    for (;;) {
      if (!os().ConnectNamedPipe(pipe_, Io()) && os().GetLastError() == ERROR_IO_PENDING) break;
      ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
    }
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  }
}

// Running out of descriptors while a client waits is passing: the connect
// stays pending and completes once a descriptor is free again.
TEST_F(PipeTest, ConnectOutOfDescriptorsWaitsAndCompletesLater) {
  // The same calls once before the shortage: the sanitizers' first look at a
  // type needs descriptors of its own.
  ASSERT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(os().WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::fcntl(0, F_DUPFD, 0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const BOOL connected = os().ConnectNamedPipe(pipe_, Io());
  const DWORD error = os().GetLastError();
  const DWORD waitWhileShort = os().WaitForSingleObject(event_, 300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(connected);
  ASSERT_EQ(error, ERROR_IO_PENDING);
  EXPECT_EQ(waitWhileShort, WAIT_TIMEOUT);
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE)) << os().GetLastError();
  ASSERT_TRUE(SendText(client.get(), "hello"));
  char buffer[16];
  const ReadOutcome read = ReadMessage(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(std::string(buffer, read.bytes), "hello");
}

// Another user cannot reach the pipe: the per-user directory keeps it out.
TEST_F(PipeTest, AnotherUserCannotReachThePipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process of another user needs root";
  Peer stranger({"stranger", name_, std::to_string(::getpid())});
  EXPECT_EQ(stranger.ReadLine(), std::to_string(ERROR_ACCESS_DENIED));
  EXPECT_EQ(stranger.ReadLine(), "fail: connect: Permission denied");
}

// The server refuses a client of another user; should one reach the pipe
// (here the directory and the socket are opened up for the test), the server
// must be able to tell.
TEST_F(PipeTest, ClientOfAnotherUserIsReportedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process of another user needs root";
  const std::string directory = crash::testing::UserDirectory();
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  const sockaddr_un address = crash::testing::PipeAddress(name_);
  for (const std::string& path : {runtime, directory}) ASSERT_EQ(::chmod(path.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(address.sun_path, 0666), 0);
  Peer stranger({"stranger", address.sun_path, std::to_string(::getpid())});
  // Nor may that user open our process.
  EXPECT_EQ(stranger.ReadLine(), std::to_string(ERROR_ACCESS_DENIED));
  ASSERT_EQ(stranger.ReadLine(), "connected");
  AcceptClient();
  ULONG pid = 0;
  ASSERT_TRUE(os().GetNamedPipeClientProcessId(pipe_, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(stranger.pid()));
  BOOL sameUser = TRUE;
  ASSERT_TRUE(os().IsNamedPipeClientSameUser(pipe_, &sameUser));
  EXPECT_FALSE(sameUser);
  // So can it through the client's process, as the server checks it.
  OwnedHandle process(os().OpenProcess(SYNCHRONIZE, FALSE, pid));
  ASSERT_NE(process.get(), nullptr);
  sameUser = TRUE;
  ASSERT_TRUE(os().IsProcessSameUser(process.get(), &sameUser));
  EXPECT_FALSE(sameUser);
  for (const std::string& path : {runtime, directory}) ::chmod(path.c_str(), 0700);
}

// How the server gives up listening: its destruction disconnects, a failure
// closes the pipe. Either way the pending connect ends, aborted, through the event.
class PendingConnectEnds : public PipeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PendingConnectEnds, AbortedWhenThePipeIsDisconnectedOrClosed) {
  const bool close = GetParam();
  ASSERT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
  ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  if (close) {
    ASSERT_TRUE(os().CloseHandle(pipe_));
    pipe_ = INVALID_HANDLE_VALUE;
  } else {
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  }
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_FALSE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE));
  EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
  if (close) {
    // The name is free again.
    EXPECT_LT(ConnectToPipe(name_), 0);
    return;
  }
  // Still listening: the next connect is served.
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  AcceptClient();
}

INSTANTIATE_TEST_SUITE_P(By, PendingConnectEnds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Close" : "Disconnect"; });

// ---------------------------------------------------------------------------
// Messages.

TEST_F(PipeTest, MessagesKeepTheirBoundaries) {
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  AcceptClient();
  // Both are queued before the first read: each read still takes one.
  ASSERT_TRUE(SendText(client.get(), "first"));
  ASSERT_TRUE(SendText(client.get(), "the second one"));
  char buffer[64];
  ReadOutcome read = ReadMessage(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(std::string(buffer, read.bytes), "first");
  read = ReadMessage(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(std::string(buffer, read.bytes), "the second one");

  // A read that has to wait completes through the event.
  DWORD bytes = 0;
  ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
  ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(os().WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SendText(client.get(), "third"));
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  ASSERT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE));
  EXPECT_EQ(std::string(buffer, bytes), "third");
}

TEST_F(PipeTest, WriteArrivesAsOneRecordOfItsLength) {
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  AcceptClient();
  char reply[68];
  for (size_t i = 0; i < sizeof reply; ++i) reply[i] = static_cast<char>(i);
  DWORD bytes = 0;
  if (!os().WriteFile(pipe_, reply, sizeof reply, &bytes, Io())) {
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  }
  // Either way the completion is reported through the event.
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  ASSERT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, TRUE));
  EXPECT_EQ(bytes, sizeof reply);

  char received[256];
  const Received record = ReceiveRecord(client.get(), received, sizeof received);
  ASSERT_EQ(record.size, static_cast<ssize_t>(sizeof reply));
  EXPECT_EQ(std::memcmp(received, reply, sizeof reply), 0);
  EXPECT_TRUE(record.descriptors.empty());
}

// A client that does not read makes the server's write wait; it completes
// through the event once the client reads.
TEST_F(PipeTest, WriteThatMustWaitCompletesWhenTheClientReads) {
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  AcceptClient();
  const std::string filler(1024, 'f');
  DWORD bytes = 0;
  int written = 0;
  bool pending = false;
  for (int i = 0; i < 100000 && !pending; ++i) {
    if (os().WriteFile(pipe_, filler.data(), static_cast<DWORD>(filler.size()), &bytes, Io())) {
      ++written;
      continue;
    }
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    pending = true;
  }
  ASSERT_TRUE(pending) << "the socket never filled";
  EXPECT_EQ(os().WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE));
  EXPECT_EQ(os().GetLastError(), ERROR_IO_INCOMPLETE);

  // Every record arrives whole, the one that waited last.
  char buffer[2048];
  for (int i = 0; i <= written; ++i) {
    const Received record = ReceiveRecord(client.get(), buffer, sizeof buffer);
    ASSERT_EQ(record.size, static_cast<ssize_t>(filler.size())) << "record " << i;
  }
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  ASSERT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE)) << os().GetLastError();
  EXPECT_EQ(bytes, filler.size());
}

// Whether the message is there before the read or arrives while it waits.
class OverLongMessage : public PipeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OverLongMessage, GivesMoreDataWithTheBufferFilled) {
  const bool readWaits = GetParam();
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  AcceptClient();
  std::string message(100, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  char buffer[10];
  DWORD bytes = 0;
  BOOL ok;
  if (readWaits) {
    ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(SendText(client.get(), message));
    ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
    ok = os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE);
  } else {
    ASSERT_TRUE(SendText(client.get(), message));
    ok = os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io());
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(os().GetLastError(), ERROR_MORE_DATA);
  ASSERT_EQ(bytes, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), message.substr(0, sizeof buffer));
}

INSTANTIATE_TEST_SUITE_P(When, OverLongMessage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadWaits" : "MessageWaiting"; });

// A client that goes away ends the read, whether it was waiting or not.
class ClientHangsUp : public PipeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientHangsUp, ReadFailsWithBrokenPipe) {
  const bool readWaits = GetParam();
  int client = ConnectToPipe(name_);
  ASSERT_GE(client, 0);
  AcceptClient();
  char buffer[16];
  DWORD bytes = 0;
  BOOL ok;
  if (readWaits) {
    ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    ::close(client);
    ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
    ok = os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE);
  } else {
    ::close(client);
    ok = os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io());
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(os().GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(When, ClientHangsUp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadWaits" : "BeforeTheRead"; });

TEST_F(PipeTest, WriteToAClientThatLeftFails) {
  int client = ConnectToPipe(name_);
  ASSERT_GE(client, 0);
  AcceptClient();
  ::close(client);
  DWORD bytes = 0;
  EXPECT_FALSE(os().WriteFile(pipe_, "reply", 5, &bytes, Io()));
  const DWORD error = os().GetLastError();
  EXPECT_TRUE(error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) << error;
  EXPECT_EQ(bytes, 0u);
}

// A client may attach descriptors to its request; the server must not end up
// holding them.
TEST_F(PipeTest, DescriptorsAClientAttachesAreNotKept) {
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  AcceptClient();
  int attached[2];
  ASSERT_EQ(::pipe2(attached, O_CLOEXEC), 0);
  ScopedFd readEnd(attached[0]);
  ScopedFd writeEnd(attached[1]);
  const size_t openBefore = CountOpenDescriptors();

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof attached)] = {};
  char payload[] = "request";
  iovec io{payload, sizeof payload};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof attached);
  std::memcpy(CMSG_DATA(header), attached, sizeof attached);
  ASSERT_EQ(::sendmsg(client.get(), &message, 0), static_cast<ssize_t>(sizeof payload));

  char buffer[64];
  const ReadOutcome read = ReadMessage(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.bytes, sizeof payload);
  EXPECT_EQ(CountOpenDescriptors(), openBefore);
}

TEST_F(PipeTest, DisconnectAbortsAWaitingReadAndListensAgain) {
  ScopedFd client(ConnectToPipe(name_));
  ASSERT_GE(client.get(), 0);
  AcceptClient();
  char buffer[16];
  DWORD bytes = 0;
  ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
  ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);

  ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
  EXPECT_FALSE(os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE));
  EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
  // The client learns that the server ended the connection.
  EXPECT_EQ(ReceiveRecord(client.get(), buffer, sizeof buffer).size, 0);

  ScopedFd next(ConnectToPipe(name_));
  ASSERT_GE(next.get(), 0);
  AcceptClient();
  ASSERT_TRUE(SendText(next.get(), "again"));
  const ReadOutcome read = ReadMessage(buffer, sizeof buffer);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(std::string(buffer, read.bytes), "again");
}

// The server issues its next operation as soon as the event of the previous
// one is set (connect, then read the request). That operation must be taken.
TEST_F(PipeTest, NextOperationRightAfterACompletionIsAccepted) {
  int refused = 0;
  for (int round = 0; round < 1000; ++round) {
    ASSERT_FALSE(os().ConnectNamedPipe(pipe_, Io()));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    ScopedFd client(ConnectToPipe(name_));
    ASSERT_GE(client.get(), 0);
    ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
    char buffer[16];
    DWORD bytes = 0;
    if (!os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io())) {
      const DWORD error = os().GetLastError();
      if (error == ERROR_PIPE_BUSY) ++refused;
      else EXPECT_EQ(error, ERROR_IO_PENDING);
    }
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  }
  EXPECT_EQ(refused, 0);
}

// A message that arrives just as the server disconnects: the read either
// completes with it or is aborted, but always completes through the event,
// and the pipe always listens again.
TEST_F(PipeTest, DisconnectRacingAnArrivingMessageAlwaysEndsTheRead) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScopedFd client(ConnectToPipe(name_));
    ASSERT_GE(client.get(), 0);
    AcceptClient();
    char buffer[16];
    DWORD bytes = 0;
    ASSERT_FALSE(os().ReadFile(pipe_, buffer, sizeof buffer, &bytes, Io()));
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    std::thread sender([&] { SendText(client.get(), "x"); });
    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
    sender.join();
    ASSERT_EQ(os().WaitForSingleObject(event_, kPatience), WAIT_OBJECT_0);
    if (os().GetOverlappedResult(pipe_, &io_, &bytes, FALSE)) {
      EXPECT_EQ(bytes, 1u);
    } else {
      EXPECT_EQ(os().GetLastError(), ERROR_OPERATION_ABORTED);
    }
  }
}

// ---------------------------------------------------------------------------
// Handing the events and the mutex to a client.

// The reply's descriptors, duplicated into the client's process, travel with
// the next message in the order duplicated; the handle values are 1, 2, 3.
// The client (a separate process) sets the request event through its write
// end, and waits for and resets the done event through its read end.
TEST_F(PipeTest, ReplyCarriesTheThreeDescriptorsInOrderAndTheClientUsesThem) {
  // Twice: the positions start from 1 again for the next client.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("client " + std::to_string(round + 1));
    Peer peer({"client", name_});
    // Connected and its request sent before the server looks: no operation
    // here has to wait, so none follows a completion on the helper (see
    // NextOperationRightAfterACompletionIsAccepted).
    ASSERT_EQ(peer.ReadLine(), "connected");
    ASSERT_EQ(peer.ReadLine(), "sent");
    AcceptClient();
    uint32_t clientPid = 0;
    ReadOutcome read = ReadMessage(&clientPid, sizeof clientPid);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(clientPid, static_cast<uint32_t>(peer.pid()));

    OwnedHandle process(os().OpenProcess(SYNCHRONIZE, FALSE, clientPid));
    // Both events manual-reset, as the server makes them.
    OwnedHandle request(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OwnedHandle done(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OwnedHandle mutex(os().CreateMutexW(nullptr, TRUE, nullptr));
    ASSERT_TRUE(process.get() && request.get() && done.get() && mutex.get());
    Handle self = os().GetCurrentProcess();
    Handle values[3] = {};
    ASSERT_TRUE(os().DuplicateHandle(self, request.get(), process.get(), &values[0], EVENT_MODIFY_STATE, FALSE, 0));
    ASSERT_TRUE(os().DuplicateHandle(self, done.get(), process.get(), &values[1], SYNCHRONIZE | EVENT_MODIFY_STATE,
                                     FALSE, 0));
    ASSERT_TRUE(os().DuplicateHandle(self, mutex.get(), process.get(), &values[2], SYNCHRONIZE, FALSE, 0));
    EXPECT_EQ(values[0], reinterpret_cast<Handle>(1));
    EXPECT_EQ(values[1], reinterpret_cast<Handle>(2));
    EXPECT_EQ(values[2], reinterpret_cast<Handle>(3));

    HandleReply reply{};
    reply.requestEventHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(values[0]));
    reply.doneEventHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(values[1]));
    reply.serverMutexHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(values[2]));
    DWORD bytes = 0;
    if (!os().WriteFile(pipe_, &reply, sizeof reply, &bytes, Io())) {
      ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, TRUE)) << os().GetLastError();

    // The client sets the request event from its process.
    ASSERT_EQ(os().WaitForSingleObject(request.get(), kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(os().WaitForSingleObject(request.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(os().ResetEvent(request.get()));
    EXPECT_EQ(os().WaitForSingleObject(request.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(os().SetEvent(done.get()));
    char verdict[128];
    read = ReadMessage(verdict, sizeof verdict);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(std::string(verdict, read.bytes), "ok");
    // ... and has reset the done event from its process.
    EXPECT_EQ(os().WaitForSingleObject(done.get(), 0), WAIT_TIMEOUT);

    ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
    EXPECT_TRUE(ExitedCleanly(peer.Wait()));
  }
}

// What the client holds tells it that the server has ended: the mutex and the
// done event hang up; the done event shows no data, so it was not set.
TEST(PipeHandOver, DescriptorsHangUpWhenTheServerProcessEnds) {
  const std::string name = UniquePipeName("ServerEnds");
  Peer server({"serve", name});
  ASSERT_EQ(server.ReadLine(), "listening");
  ScopedFd client(ConnectToPipe(name));
  ASSERT_GE(client.get(), 0) << std::strerror(errno);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(SendRecord(client.get(), &pid, sizeof pid));
  HandleReply reply{};
  const Received received = ReceiveRecord(client.get(), &reply, sizeof reply);
  ASSERT_EQ(received.size, static_cast<ssize_t>(sizeof reply)) << server.ReadLine(1000);
  ASSERT_EQ(received.descriptors.size(), 3u);
  ScopedFd request(received.descriptors[0]);
  ScopedFd done(received.descriptors[1]);
  ScopedFd mutex(received.descriptors[2]);
  EXPECT_EQ(reply.requestEventHandle, 1u);
  EXPECT_EQ(reply.doneEventHandle, 2u);
  EXPECT_EQ(reply.serverMutexHandle, 3u);
  EXPECT_EQ(server.ReadLine(), "replied");

  EXPECT_EQ(PollEvents(mutex.get(), POLLIN, 0), 0);
  EXPECT_EQ(PollEvents(done.get(), POLLIN, 0), 0);
  ASSERT_TRUE(SendText(client.get(), "go"));
  EXPECT_TRUE(ExitedCleanly(server.Wait()));

  EXPECT_EQ(PollEvents(mutex.get(), POLLIN, kPatienceMs) & (POLLIN | POLLHUP), POLLHUP);
  EXPECT_EQ(PollEvents(done.get(), POLLIN, kPatienceMs) & (POLLIN | POLLHUP), POLLHUP);
}

// When a duplication fails the server closes what it already duplicated
// inside the client; nothing of it may travel with a later message.
TEST_F(PipeTest, DescriptorsClosedInsideTheClientDoNotTravel) {
  Peer peer({"receive", name_});
  ASSERT_EQ(peer.ReadLine(), "connected");
  AcceptClient();
  OwnedHandle process(os().OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(peer.pid())));
  OwnedHandle request(os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
  OwnedHandle done(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle self = os().GetCurrentProcess();
  Handle values[2] = {};
  ASSERT_TRUE(os().DuplicateHandle(self, request.get(), process.get(), &values[0], EVENT_MODIFY_STATE, FALSE, 0));
  ASSERT_TRUE(
      os().DuplicateHandle(self, done.get(), process.get(), &values[1], SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0));
  for (Handle value : values) {
    EXPECT_TRUE(os().DuplicateHandle(process.get(), value, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
  }
  // Closing one twice is refused.
  EXPECT_FALSE(os().DuplicateHandle(process.get(), values[0], nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE));

  DWORD bytes = 0;
  if (!os().WriteFile(pipe_, "x", 1, &bytes, Io())) {
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  }
  ASSERT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, TRUE)) << os().GetLastError();
  EXPECT_EQ(peer.ReadLine(), "1 0");
}

// A reply that was never written leaves nothing behind for the client's next
// connection: its handle values start from 1 again and only the new
// descriptors travel.
TEST_F(PipeTest, DescriptorsOfAnUnsentReplyAreDroppedWithTheConnection) {
  Peer peer({"reconnect", name_});
  ASSERT_EQ(peer.ReadLine(), "connected");
  AcceptClient();
  OwnedHandle process(os().OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(peer.pid())));
  OwnedHandle request(os().CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle self = os().GetCurrentProcess();
  Handle value = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(os().DuplicateHandle(self, request.get(), process.get(), &value, EVENT_MODIFY_STATE, FALSE, 0));
  }
  EXPECT_EQ(value, reinterpret_cast<Handle>(3));
  ASSERT_TRUE(os().DisconnectNamedPipe(pipe_));
  EXPECT_EQ(peer.ReadLine(), "0 0");

  ASSERT_EQ(peer.ReadLine(), "connected");
  AcceptClient();
  ASSERT_TRUE(os().DuplicateHandle(self, request.get(), process.get(), &value, EVENT_MODIFY_STATE, FALSE, 0));
  EXPECT_EQ(value, reinterpret_cast<Handle>(1));
  DWORD bytes = 0;
  if (!os().WriteFile(pipe_, "reply", 5, &bytes, Io())) {
    ASSERT_EQ(os().GetLastError(), ERROR_IO_PENDING);
  }
  ASSERT_TRUE(os().GetOverlappedResult(pipe_, &io_, &bytes, TRUE)) << os().GetLastError();
  EXPECT_EQ(peer.ReadLine(), "5 1");
}

struct RefusedDuplication {
  const char* label;
  DWORD access;
  bool intoSelf;
  DWORD error;
};

void PrintTo(const RefusedDuplication& c, std::ostream* out) { *out << c.label; }

class DuplicateHandleRefuses : public ::testing::TestWithParam<RefusedDuplication> {};

TEST_P(DuplicateHandleRefuses, WhatHasNoDescriptorToHandOver) {
  const auto& param = GetParam();
  Peer peer({"wait-stdin"});
  OwnedHandle process(param.intoSelf ? nullptr
                                     : os().OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(peer.pid())));
  OwnedHandle event(os().CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle target = param.intoSelf ? os().GetCurrentProcess() : process.get();
  ASSERT_TRUE(target);
  Handle value = nullptr;
  EXPECT_FALSE(os().DuplicateHandle(os().GetCurrentProcess(), event.get(), target, &value, param.access, FALSE, 0));
  EXPECT_EQ(os().GetLastError(), param.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateHandleRefuses,
    ::testing::Values(RefusedDuplication{"NoRights", 0, false, ERROR_ACCESS_DENIED},
                      RefusedDuplication{"IntoThisProcess", EVENT_MODIFY_STATE, true, ERROR_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace crash::platform_test
