// The client's backend on Linux: the server is started detached, reached on
// its socket in the user's runtime directory and registered with; the request,
// done and liveness signals are the descriptors it hands over; a crash is
// caught by signal handlers on the threads' alternate signal stacks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <utility>

#include "client/client_backend.h"
#include "client/client_core.h"
#include "client/thread_stacks.h"
#include "protocol/pipe_message.h"
#include "platform/linux/names/quiet_write.h"
#include "platform/linux/names/user_directory.h"
#include "common/cpu_records.h"

namespace crash::client::backend {
namespace {

constexpr char kDefaultPipeName[] = "\\\\.\\pipe\\crashdump\\crash_handler_server";
constexpr char kReadyEventFile[] = "out_of_process_init_success";

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

int LeftMs(int64_t deadline) {
  const int64_t left = deadline - NowMs();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Starting the server and registering. Every wait has the deadline of Start.

// A descriptor closed at the end of its scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string Ms(int ms) { return std::to_string(ms) + " ms"; }

struct Connection {
  ScopedFd fd;
  ucred peer{};
};

// One connection attempt. A full listen queue (EAGAIN) is tried again until
// the deadline; no socket file or nobody listening gives an invalid fd with
// errno ENOENT or ECONNREFUSED at once.
Connection ConnectToPipe(const sockaddr_un& address, int64_t deadline) {
  Connection connection;
  for (;;) {
    ScopedFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return connection;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      socklen_t length = sizeof connection.peer;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &connection.peer, &length) != 0) return connection;
      connection.fd = std::move(fd);
      return connection;
    }
    if (errno != EAGAIN && errno != EINTR) return connection;
    if (LeftMs(deadline) == 0) {
      errno = ETIMEDOUT;
      return connection;
    }
    SleepMs(10);
  }
}

// Closes every descriptor from 3 on except `keep`; async-signal-safe.
void CloseDescriptorsFrom3Except(int keep) {
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    rlimit limit{};
    const unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20))
                             : 65536u;
    for (unsigned fd = first; fd < top && fd <= last; ++fd) ::close(static_cast<int>(fd));
  };
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0u);
}

// Starts the server detached from us (it is not our child, so it never lingers
// as a zombie) with nothing of ours open beyond standard input, output and
// error. Returns its pid, or 0 with the reason in `error`.
pid_t SpawnServer(const Options& options, int64_t deadline, std::string* error) {
  const std::string what = "cannot start the crash server " + options.serverPath + ": ";
  if (::access(options.serverPath.c_str(), X_OK) != 0) {
    SetError(error, what + std::strerror(errno));
    return 0;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SetError(error, what + std::strerror(errno));
    return 0;
  }
  ScopedFd readEnd(report[0]);
  const char* path = options.serverPath.c_str();
  const char* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  char* const argv[] = {const_cast<char*>(path), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[1]);
    SetError(error, what + std::strerror(errno));
    return 0;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      CloseDescriptorsFrom3Except(report[1]);  // report[1] closes itself on exec
      if (directory && ::chdir(directory) != 0) {
        const int failure[2] = {-1, errno};
        [[maybe_unused]] ssize_t n = ::write(report[1], failure, sizeof failure);
        ::_exit(127);
      }
      ::execv(path, argv);
      const int failure[2] = {-1, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], failure, sizeof failure);
      ::_exit(127);
    }
    const int started[2] = {grandchild, grandchild < 0 ? errno : 0};
    [[maybe_unused]] ssize_t n = ::write(report[1], started, sizeof started);
    ::_exit(0);
  }
  ::close(report[1]);
  // Two records at most: the server's pid, then the error of a failed exec.
  // The pipe ends when the exec succeeded (close-on-exec) or failed.
  auto readRecord = [&](int (&record)[2]) {
    size_t got = 0;
    while (got < sizeof record) {
      pollfd p{readEnd.get(), POLLIN, 0};
      if (::poll(&p, 1, LeftMs(deadline)) <= 0) return false;
      const ssize_t n = ::read(readEnd.get(), reinterpret_cast<char*>(record) + got, sizeof record - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  int started[2] = {0, 0};
  const bool gotPid = readRecord(started);
  ::waitpid(child, nullptr, 0);
  if (!gotPid || started[0] <= 0) {
    SetError(error, what + (gotPid ? std::strerror(started[1]) : "the starting process did not report"));
    return 0;
  }
  int failure[2] = {0, 0};
  if (readRecord(failure)) {
    SetError(error, what + std::strerror(failure[1]));
    return 0;
  }
  return started[0];
}

// Whether the process behind `pidfd` (or `pid`) has ended.
bool ProcessEnded(int pidfd, pid_t pid) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits until the server we started listens. Its readiness byte is a hint, a
// connection is the proof. The peer must be the process we started, unless
// that one has ended: then another client's server won the start and serves.
Connection AwaitStartedServer(const sockaddr_un& address, int ready, pid_t started, int64_t deadline,
                              std::string* error) {
  ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, started, 0)));
  pid_t stranger = 0;
  for (;;) {
    Connection connection = ConnectToPipe(address, deadline);
    if (connection.fd.valid()) {
      if (connection.peer.pid == started || ProcessEnded(pidfd.get(), started)) return connection;
      stranger = connection.peer.pid;  // ours may be just ending after losing the start
    }
    if (LeftMs(deadline) == 0) break;
    pollfd p{ready, POLLIN, 0};
    if (::poll(&p, 1, std::min(10, LeftMs(deadline))) == 1 && (p.revents & POLLIN)) {
      char byte;
      while (::read(ready, &byte, 1) == 1) {
      }
    } else if (p.revents & POLLHUP) {
      SleepMs(std::min(10, LeftMs(deadline)));  // written and closed: only the connection is left to come
    }
  }
  const std::string server = "the crash server (pid " + std::to_string(started) + ")";
  if (stranger) {
    SetError(error, "the crash pipe " + std::string(address.sun_path) + " is served by pid " + std::to_string(stranger) +
                        ", not by " + server + " that we started");
  } else if (ProcessEnded(pidfd.get(), started)) {
    SetError(error, server + " ended without listening on " + address.sun_path);
  } else {
    SetError(error, server + " did not listen on " + std::string(address.sun_path) + " in time");
  }
  Connection none;
  return none;
}

bool ReceiveReply(int fd, PipeMessage& reply, int (&received)[3], int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  uint8_t bytes[PipeMessage::kSize + 1];
  iovec io{bytes, sizeof bytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  int count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* slots = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (size_t i = 0; i < fds; ++i) {
      if (count < 3) {
        received[count++] = slots[i];
      } else {
        ::close(slots[i]);
      }
    }
  }
  reply = PipeMessage::Decode(bytes, n > 0 ? static_cast<size_t>(n) : 0);
  return n == static_cast<ssize_t>(PipeMessage::kSize) && count == 3 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
         reply.kind == static_cast<uint32_t>(MessageKind::RegisterReply) && reply.requestEventHandle == 1 &&
         reply.doneEventHandle == 2 && reply.serverMutexHandle == 3;
}

// Sends one record, waiting for room until the deadline; never raises SIGPIPE.
bool SendRecord(int fd, const uint8_t* bytes, size_t size, int64_t deadline) {
  for (;;) {
    if (::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(size)) {
      return true;
    }
    if (errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (LeftMs(deadline) == 0 || ::poll(&p, 1, LeftMs(deadline)) < 0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

bool Register(const Options& options, const Connection& connection, const CrashBlock* block, int64_t deadline,
              Registration* registration, std::string* error) {
  const int fd = connection.fd.get();
  const std::string server = "the crash server (pid " + std::to_string(connection.peer.pid) + ")";
  const PipeMessage request = RegistrationFor(block, static_cast<uint32_t>(::getpid()), options.dumpType);
  const auto bytes = request.Encode();
  if (!SendRecord(fd, bytes.data(), bytes.size(), deadline)) {
    SetError(error, "cannot send the registration to " + server + ": " + std::strerror(errno));
    return false;
  }
  PipeMessage reply{};
  int received[3] = {-1, -1, -1};
  const int64_t waitStart = NowMs();
  if (!ReceiveReply(fd, reply, received, LeftMs(deadline))) {
    for (int d : received) {
      if (d >= 0) ::close(d);
    }
    const bool timedOut = LeftMs(deadline) == 0;
    SetError(error, timedOut ? server + " did not answer the registration within " +
                                   Ms(static_cast<int>(NowMs() - waitStart))
                             : server + " refused the registration");
    return false;
  }
  if (reply.processId != static_cast<uint32_t>(connection.peer.pid)) {
    for (int d : received) ::close(d);
    SetError(error, server + " gave another process id (" + std::to_string(reply.processId) + ") in its reply");
    return false;
  }
  // Our acknowledgement; the server then ends the connection.
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  registration->descriptors = {received[0], received[1], received[2]};
  registration->serverProcessId = static_cast<uint32_t>(connection.peer.pid);
  // Let the server read our memory where ptrace is restricted.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(connection.peer.pid), 0, 0, 0);
  return true;
}

// The readiness event: a FIFO in the directory that we read and the server
// writes one byte to once it listens.
ScopedFd OpenReadinessFifo(const std::string& directory, std::string* error) {
  const std::string path = directory + "/" + kReadyEventFile;
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    SetError(error, "cannot create the readiness FIFO " + path + ": " + std::strerror(errno));
    return ScopedFd();
  }
  ScopedFd fifo(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (!fifo.valid() || ::fstat(fifo.get(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
    SetError(error, "cannot open the readiness FIFO " + path + ": " +
                        (fifo.valid() ? std::string("not a FIFO") : std::strerror(errno)));
    return ScopedFd();
  }
  return fifo;
}

// Connects to the running server, or starts one and connects to it, and checks
// who answers: a server of our own user, and the one we started if we did.
Connection ReachServer(const Options& options, const std::string& directory, const sockaddr_un& address,
                       int64_t deadline, ScopedFd& ready, std::string* error) {
  Connection connection = ConnectToPipe(address, deadline);
  if (!connection.fd.valid()) {
    if (errno == ETIMEDOUT) {
      SetError(error, "the crash server on " + std::string(address.sun_path) + " did not accept the connection in time");
      return connection;
    }
    ready = OpenReadinessFifo(directory, error);
    if (!ready.valid()) return connection;
    const pid_t started = SpawnServer(options, deadline, error);
    if (!started) return connection;
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(started), 0, 0, 0);
    connection = AwaitStartedServer(address, ready.get(), started, deadline, error);
    if (!connection.fd.valid()) return connection;
  }
  if (connection.peer.uid != ::geteuid()) {
    SetError(error, "the crash pipe " + std::string(address.sun_path) + " is held by uid " +
                        std::to_string(connection.peer.uid) + " (pid " + std::to_string(connection.peer.pid) +
                        "), not by our user");
    connection.fd.Reset();
  }
  return connection;
}

// A server opens the readiness FIFO only after it listens, and ends at once if
// nobody reads it then: we keep reading until a server has opened, written and
// closed it (the reader then sees POLLHUP, whoever took the byte), so that a
// registration quicker than that open never costs the server its life.
void AwaitReadinessWritten(int ready, int64_t deadline) {
  for (;;) {
    pollfd p{ready, POLLIN, 0};
    const int n = ::poll(&p, 1, LeftMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    char buffer[16];
    while (::read(ready, buffer, sizeof buffer) > 0) {
    }
    if (p.revents & (POLLHUP | POLLERR)) return;
  }
}

// ---------------------------------------------------------------------------
// The request signals. Everything here is async-signal-safe.

void DrainDone(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Waits for the done signal and consumes it.
Answer AwaitDoneSignal(int doneEvent, int64_t deadline) {
  pollfd p{doneEvent, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, LeftMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && (p.revents & POLLIN)) {
      DrainDone(doneEvent);
      return Answer::Done;
    }
    return n == 0 ? Answer::TimedOut : Answer::ServerGone;  // POLLHUP without data: the server has ended
  }
}

// The done signal of an earlier request that timed out is awaited before a

// ---------------------------------------------------------------------------
// Catching a crash. Everything here is async-signal-safe.

struct SignalCrash {
  int signo;
  const siginfo_t* info;
  const ucontext_t* context;
};

cpu::ExceptionRecord ExceptionRecordOf(const SignalCrash& crash) {
  const int signo = crash.signo;
  const bool hasAddress = signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE || signo == SIGILL;
  cpu::ExceptionRecord record{};
  record.exceptionCode = static_cast<uint32_t>(signo);
  record.exceptionFlags = static_cast<uint32_t>(crash.info->si_code);
  record.exceptionAddress = hasAddress ? reinterpret_cast<uint64_t>(crash.info->si_addr)
                                       : static_cast<uint64_t>(crash.context->uc_mcontext.gregs[REG_RIP]);
  return record;
}

cpu::ContextAmd64 ContextOf(const ucontext_t* uc) {
  cpu::ContextAmd64 context{};
  const greg_t* g = uc->uc_mcontext.gregs;
  context.contextFlags = cpu::kContextAmd64Filled;
  const auto csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  context.segCs = static_cast<uint16_t>(csgsfs);
  context.segFs = static_cast<uint16_t>(csgsfs >> 32);
  context.segGs = static_cast<uint16_t>(csgsfs >> 16);
  context.segSs = 0x2B;  // the user data segment of x86-64 Linux
  context.eFlags = static_cast<uint32_t>(g[REG_EFL]);
  uint64_t* const registers[] = {&context.rax, &context.rcx, &context.rdx, &context.rbx, &context.rsp, &context.rbp,
                                 &context.rsi, &context.rdi, &context.r8,  &context.r9,  &context.r10, &context.r11,
                                 &context.r12, &context.r13, &context.r14, &context.r15, &context.rip};
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (size_t i = 0; i < std::size(order); ++i) *registers[i] = static_cast<uint64_t>(g[order[i]]);
  if (uc->uc_mcontext.fpregs) {
    static_assert(sizeof context.fltSave == sizeof *uc->uc_mcontext.fpregs);
    std::memcpy(context.fltSave, uc->uc_mcontext.fpregs, sizeof context.fltSave);
    context.mxCsr = uc->uc_mcontext.fpregs->mxcsr;
  }
  return context;
}

void FillSignalCrash(CrashBlock* block, const void* data) {
  const auto& crash = *static_cast<const SignalCrash*>(data);
  const cpu::ExceptionRecord record = ExceptionRecordOf(crash);
  const cpu::ContextAmd64 context = ContextOf(crash.context);
  std::memcpy(block->exceptionRecord, &record, sizeof record);
  std::memcpy(block->context, &context, sizeof context);
  block->exceptionPointers = Address32(block->pointers);
}

struct sigaction gPrevious[NSIG]{};
bool gHandlersInstalled = false;

void OnCrashSignal(int signo, siginfo_t* info, void* ucontext) {
  const int savedErrno = errno;
  const SignalCrash crash{signo, info, static_cast<const ucontext_t*>(ucontext)};
  core::SendCrash(&FillSignalCrash, &crash);
  // End the way the process would have without us.
  ::sigaction(signo, &gPrevious[signo], nullptr);
  if (signo == SIGTRAP || info->si_code <= 0) {
    ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(CurrentThreadId()), signo);
  }
  errno = savedErrno;
}

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int ms) { ::poll(nullptr, 0, ms); }

CrashBlock* AllocateCrashBlock(std::string* reason) {
  void* memory = ::mmap(nullptr, sizeof(CrashBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                        -1, 0);
  if (memory != MAP_FAILED) return static_cast<CrashBlock*>(memory);
  SetError(reason, std::string("cannot map the crash data below 4 GiB: ") + std::strerror(errno));
  return nullptr;
}

std::string ServerAddress(const Options& options, std::string* error) {
  std::string reason;
  const std::string directory = names::PrepareUserDirectory(&reason);
  if (directory.empty()) {
    SetError(error, "no place for the crash server's names: " + reason);
    return {};
  }
  const std::string fileName = names::PipeFileName(options.pipeName.empty() ? kDefaultPipeName : options.pipeName);
  const std::string path = directory + "/" + fileName;
  if (fileName.empty() || path.size() + 1 > sizeof(sockaddr_un::sun_path)) {
    SetError(error, "the crash pipe name " + options.pipeName + " cannot be a socket file in " + directory);
    return {};
  }
  return path;
}

Reach RegisterOnce(const Options& options, const std::string& path, const CrashBlock* block, int64_t deadline,
                   Registration* registration, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const std::string directory = path.substr(0, path.rfind('/'));
  ScopedFd ready;
  Connection connection = ReachServer(options, directory, address, deadline, ready, error);
  if (!connection.fd.valid()) return Reach::Unreachable;
  if (!Register(options, connection, block, deadline, registration, error)) return Reach::Refused;
  if (ready.valid()) AwaitReadinessWritten(ready.get(), deadline);
  return Reach::Registered;
}

void ClearDone(const Descriptors& descriptors) { DrainDone(descriptors.doneEvent); }

bool SignalRequest(const Descriptors& descriptors) {
  const char byte = 1;
  return names::WriteWithoutSigpipe(descriptors.requestEvent, &byte, 1) == 1 || errno == EAGAIN;
}

Answer AwaitDone(const Descriptors& descriptors, int64_t deadline) {
  return AwaitDoneSignal(descriptors.doneEvent, deadline);
}

// The server's liveness descriptor hangs up when the server ends.
bool ServerEnded(const Descriptors& descriptors) {
  pollfd p{descriptors.serverMutex, 0, 0};
  return descriptors.serverMutex >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void CloseDescriptors(const Descriptors& descriptors) {
  for (int fd : {descriptors.requestEvent, descriptors.doneEvent, descriptors.serverMutex}) {
    if (fd >= 0) ::close(fd);
  }
}

// The calling thread's signal stack first: without it a stack overflow on the
// thread that calls Start could not be handled either.
bool InstallCrashHandlers(std::string* reason) {
  if (gHandlersInstalled) return true;  // a forked child registering anew keeps its parent's
  if (!client::PrepareCallingThread(reason)) return false;
  struct sigaction action{};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  size_t installed = 0;
  for (int signo : kHandledSignals) {
    if (::sigaction(signo, &action, &gPrevious[signo]) != 0) break;
    ++installed;
  }
  if (installed == std::size(kHandledSignals)) {
    gHandlersInstalled = true;
    return true;
  }
  SetError(reason, std::strerror(errno));
  for (size_t i = 0; i < installed; ++i) ::sigaction(kHandledSignals[i], &gPrevious[kHandledSignals[i]], nullptr);
  return false;
}

// The signal handlers are kept as installed: a library that replaces one
// chains to ours or is the program's own choice, as on any Linux program.
void RecheckCrashHandlers() {}

void PrepareOtherThreads(int waitMs) { PrepareEveryThread(waitMs); }

bool PrepareCallingThread(std::string* error) { return client::PrepareCallingThread(error); }

}  // namespace crash::client::backend
