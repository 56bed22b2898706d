/*
 * Registers this Linux process with a crash server, starting one if none listens, and asks it for
 * dumps. Start maps the crash block, connects over a Unix socket, sends the addresses of the
 * block's fields and receives three descriptors. From then on a dump is one byte written to the
 * request descriptor and a wait on the done descriptor, made by RequestDump or by the signal
 * handler once it has filled in the exception. The Set functions change the same block under the
 * state's lock and also work before Start; the handler takes no lock, as the crashed thread may be
 * holding it.
 */
#include "client/crash_client.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "pipe_server/pipe_message.h"

namespace crash::client {
namespace {

// Serves as a name in the abstract socket namespace, so no file of this name is created.
constexpr char kDefaultPipeName[] = "\\\\.\\pipe\\crashdump\\crash_handler_server";
constexpr char kReadySemaphore[] = "/out_of_process_init_success";

constexpr size_t kMaxItems = 64;
// Counts the terminating zero: a key has at most 31 bytes.
constexpr size_t kItemKeySize = 32;
constexpr size_t kItemValueCapacity = 64 * 1024;
constexpr size_t kCustomInfoCount = 32;
constexpr size_t kScriptInfoCapacity = 64 * 1024;
constexpr size_t kAssertionRecordSize = 776;
// The sizes of the 64-bit exception record and the x86-64 context, whose fields the Fill functions
// below write by byte offset.
constexpr size_t kExceptionRecordSize = 152;
constexpr size_t kContextSize = 1232;

// Everything the server reads from us, in one block below 4 GiB: the
// protocol's addresses are 32 bits wide.
struct CrashBlock {
  uint32_t threadId;
  uint32_t exceptionPointers;  // 0, or the address of `pointers`
  uint32_t pointers[2];        // exception record, context record
  // This and the next address fields are filled once by MapCrashBlock; the registration passes the
  // addresses of the fields themselves.
  uint32_t pythonInfoAddr;
  uint32_t pythonInfoLen;
  uint32_t itemValueListAddr;
  uint32_t itemKeyListAddr;
  uint32_t itemValueLenAddr;
  uint32_t itemCount;
  alignas(16) uint8_t exceptionRecord[kExceptionRecordSize];
  alignas(16) uint8_t context[kContextSize];
  uint8_t assertionRecord[kAssertionRecordSize];
  // Per entry a name and a value, each of up to 63 units and a zero. An entry with an empty name
  // is free.
  char16_t customInfo[kCustomInfoCount][2][64];
  uint32_t itemValueLen[kMaxItems];
  char itemKeys[kMaxItems][kItemKeySize];
  char itemValues[kItemValueCapacity];
  char scriptInfo[kScriptInfoCapacity];
};

// By default each of these ends the process.
constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

struct State {
  std::mutex lock;  // guards everything below except what the crash handler reads
  CrashBlock* block = nullptr;
  Descriptors descriptors;
  pid_t serverPid = 0;
  int doneTimeoutMs = 60000;
  // The full set of items, from which SetCustomItem rewrites the block's lists in key order.
  std::map<std::string, std::string> items;
  // The actions in force before ours, indexed by signal number; the handler puts them back to let
  // the process end.
  struct sigaction previous[NSIG]{};
  std::atomic<bool> registered{false};
  // 0 until the first crash, then the kernel's id of that thread. It is not reset, so one crash at
  // most is reported.
  std::atomic<int> crashingThread{0};
};

// Allocated and never deleted, so a crash late in process exit, after static destructors have run,
// still finds it.
State& TheState() {
  static auto* state = new State;
  return *state;
}

CrashBlock* MapCrashBlock();

// The crash data, mapped at first use; call with the state's lock held.
CrashBlock* Block(State& state) {
  // A failed mapping leaves the pointer null, so the next call tries again.
  if (!state.block) state.block = MapCrashBlock();
  return state.block;
}

// Loses nothing only for addresses below 4 GiB, which holds for everything inside the block.
uint32_t Address32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

CrashBlock* MapCrashBlock() {
  // MAP_32BIT places the block low enough for 32-bit addresses. Anonymous memory comes zeroed, so
  // the item count and text length start at 0 and the custom info entries start free.
  void* memory = ::mmap(nullptr, sizeof(CrashBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                        -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* block = static_cast<CrashBlock*>(memory);
  block->pythonInfoAddr = Address32(block->scriptInfo);
  block->itemValueListAddr = Address32(block->itemValues);
  block->itemKeyListAddr = Address32(block->itemKeys);
  block->itemValueLenAddr = Address32(block->itemValueLen);
  block->pointers[0] = Address32(block->exceptionRecord);
  block->pointers[1] = Address32(block->context);
  return block;
}

// ---------------------------------------------------------------------------
// Starting the server and registering.

std::string pipeName = kDefaultPipeName;

// Returns a connected socket that the caller must close, or -1. SOCK_SEQPACKET keeps message
// boundaries, so one send arrives as one message.
int ConnectToPipe() {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::min(pipeName.size(), sizeof(address.sun_path) - 1);
  // The name starts at the second byte: the zero before it selects the abstract namespace. A name
  // too long for sun_path is cut.
  std::memcpy(address.sun_path + 1, pipeName.data(), length);
  // The length covers just the zero byte and the name, 4 bytes of sun_path for "abc". In the
  // abstract namespace any further zeros would count as part of the name and it would not match.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the server detached from us (it is not our child, so it never lingers
// as a zombie). Returns its pid, or 0 with the reason in `error`.
pid_t SpawnServer(const Options& options, std::string* error) {
  if (::access(options.serverPath.c_str(), X_OK) != 0) {
    SetError(error, "cannot start the crash server " + options.serverPath + ": " + std::strerror(errno));
    return 0;
  }
  int report[2];
  // O_CLOEXEC is what reports success: a working exec closes the last write end, and the second
  // read below then sees end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SetError(error, std::string("cannot start the crash server: ") + std::strerror(errno));
    return 0;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    SetError(error, std::string("cannot start the crash server: ") + std::strerror(errno));
    return 0;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // The second fork lets the process in between exit at once, so the server is handed to another
    // parent and we need not reap it.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
        // Has the same size as the record with the pid; writes this small reach a pipe whole, so
        // the two records cannot mix.
        const int failure[2] = {-1, errno};
        [[maybe_unused]] ssize_t n = ::write(report[1], failure, sizeof failure);
        ::_exit(127);
      }
      char* const argv[] = {const_cast<char*>(options.serverPath.c_str()), nullptr};
      ::execv(options.serverPath.c_str(), argv);
      const int failure[2] = {-1, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], failure, sizeof failure);
      ::_exit(127);
    }
    const int started[2] = {grandchild, grandchild < 0 ? errno : 0};
    [[maybe_unused]] ssize_t n = ::write(report[1], started, sizeof started);
    ::_exit(0);
  }
  ::close(report[1]);
  int started[2] = {0, 0};
  // Our own write end had to be closed first, or neither read could ever see end of file.
  ssize_t got = ::read(report[0], started, sizeof started);
  ::waitpid(child, nullptr, 0);
  const pid_t server = got == sizeof started ? started[0] : -1;
  // A second record means exec failed in the grandchild.
  int failure[2] = {0, 0};
  // Blocks until the exec is decided: 0 bytes when it worked, a full record when it or the chdir
  // failed.
  got = server > 0 ? ::read(report[0], failure, sizeof failure) : 0;
  ::close(report[0]);
  if (server <= 0 || got == sizeof failure) {
    // The two records may arrive in either order. If the failure comes first, its -1 is read as
    // the pid and its errno is already in started[1]; otherwise it is in failure[1].
    const int err = server <= 0 ? started[1] : failure[1];
    SetError(error, "cannot start the crash server " + options.serverPath + ": " + std::strerror(err));
    return 0;
  }
  return server;
}

// Waits until the server listens: its readiness post is a hint, a working
// connection is the proof (a post may be stale, or taken by another client).
int AwaitServer(sem_t* ready, int timeoutMs) {
  // Tested after a connection attempt, so even a timeout of 0 makes one try.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Takes a waiting post without blocking; the result does not matter, as the connection
    // decides.
    if (ready != SEM_FAILED) ::sem_trywait(ready);
    const int fd = ConnectToPipe();
    if (fd >= 0) return fd;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits for the reply and collects the descriptors sent with it. On false, `received` may already
// hold some of them, and the caller must close these.
bool ReceiveReply(int fd, PipeMessage& reply, int (&received)[3], int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  // One byte more than a message, so that a reply that is too long gives a count other than kSize.
  uint8_t bytes[PipeMessage::kSize + 1];
  iovec io{bytes, sizeof bytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec from the moment of arrival, so no program started by another thread inherits the
  // descriptors.
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  int count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header: with three descriptors it is 28, less 16 for the header, so 12
    // / 4 = 3.
    const size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* slots = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (size_t i = 0; i < fds; ++i) {
      if (count < 3) {
        // CMSG_SPACE rounds the 12 bytes up to 16, which leaves room for a fourth descriptor;
        // whatever exceeds three is closed so it does not leak.
        received[count++] = slots[i];
      } else {
        ::close(slots[i]);
      }
    }
  }
  // A failed or ended receive is decoded as zero bytes; the size test below then refuses it.
  reply = PipeMessage::Decode(bytes, n > 0 ? static_cast<size_t>(n) : 0);
  return n == static_cast<ssize_t>(PipeMessage::kSize) && count == 3 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
         reply.kind == static_cast<uint32_t>(MessageKind::RegisterReply) && reply.requestEventHandle == 1 &&
         reply.doneEventHandle == 2 && reply.serverMutexHandle == 3;
}

// Sends the block's addresses over `fd` and stores the answer in the state. The block must be
// mapped already; `fd` stays the caller's to close.
bool Register(State& state, const Options& options, int fd, std::string* error) {
  CrashBlock* block = state.block;
  PipeMessage request{};
  request.kind = static_cast<uint32_t>(MessageKind::Register);
  request.processId = static_cast<uint32_t>(::getpid());
  request.dumpType = options.dumpType;
  request.threadIdAddr = Address32(&block->threadId);
  request.exceptionInfoAddr = Address32(&block->exceptionPointers);
  request.assertionRecordAddr = Address32(block->assertionRecord);
  request.customInfoAddr = Address32(block->customInfo);
  request.customInfoCount = kCustomInfoCount;
  // From here on come mostly addresses of fields that hold addresses, such as pythonInfoAddr,
  // which in turn points at scriptInfo.
  request.pythonInfoAddr = Address32(&block->pythonInfoAddr);
  request.pythonInfoLenAddr = Address32(&block->pythonInfoLen);
  request.itemValueListAddr = Address32(&block->itemValueListAddr);
  request.itemKeyListPtrAddr = Address32(&block->itemKeyListAddr);
  request.itemValueLenAddr = Address32(&block->itemValueLenAddr);
  request.itemCountAddr = Address32(&block->itemCount);
  const auto bytes = request.Encode();
  // MSG_NOSIGNAL turns a connection the server has dropped into an error return; otherwise SIGPIPE
  // could end the process.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    SetError(error, std::string("cannot send the registration: ") + std::strerror(errno));
    return false;
  }
  PipeMessage reply{};
  // -1 marks an empty slot, so the failure path closes exactly what arrived.
  int received[3] = {-1, -1, -1};
  if (!ReceiveReply(fd, reply, received, options.readyTimeoutMs)) {
    for (int d : received) {
      if (d >= 0) ::close(d);
    }
    SetError(error, "the crash server refused the registration");
    return false;
  }
  // Our acknowledgement; the server then ends the connection.
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // The state owns the descriptors from here on; closing the socket does not affect them.
  state.descriptors = {received[0], received[1], received[2]};
  // Taken from the reply because the server may have been running before us, in which case
  // SpawnServer was not called.
  state.serverPid = static_cast<pid_t>(reply.processId);
  // Let the server read our memory where ptrace is restricted.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(state.serverPid), 0, 0, 0);
  return true;
}

// ---------------------------------------------------------------------------
// Asking for a dump. Everything here is async-signal-safe.

void DrainDone(int fd) {
  char buffer[64];
  // Reads until nothing is left. This relies on a non-blocking descriptor; a blocking one would
  // hang here once empty.
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Sets the request event and waits for the done event; false on time-out or
// when the server has gone.
bool SignalAndWait(const Descriptors& descriptors, int timeoutMs) {
  // Must come before the request: a done signal left by an earlier request that timed out would
  // otherwise pass for the answer to this one.
  DrainDone(descriptors.doneEvent);
  const char byte = 1;
  // EAGAIN is no failure: the descriptor is full of signals not yet read, so the server still has
  // one to wake it.
  if (::write(descriptors.requestEvent, &byte, 1) != 1 && errno != EAGAIN) return false;
  pollfd p{descriptors.doneEvent, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // A hang-up without POLLIN also makes poll return 1, so the event itself is checked; it means
    // that the server is gone.
    return n == 1 && (p.revents & POLLIN);
  }
}

// Copied by memcpy because the target is a plain byte array, which must not be written through a
// pointer to a wider type.
void PutU32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void PutU64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }
void PutU16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }

// The signal number takes the place of the exception code at offset 0, si_code that of the flags
// at 4, and the address goes to 16. The rest, such as the link to a nested record at 8, stays
// zero.
void FillExceptionRecord(uint8_t* record, int signo, const siginfo_t* info, uint64_t pc) {
  std::memset(record, 0, kExceptionRecordSize);
  // For these signals the kernel puts the address of the fault in si_addr; for SIGABRT and SIGTRAP
  // the program counter is recorded instead.
  const bool hasAddress = signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE || signo == SIGILL;
  PutU32(record + 0, static_cast<uint32_t>(signo));
  PutU32(record + 4, static_cast<uint32_t>(info->si_code));
  PutU64(record + 16, hasAddress ? reinterpret_cast<uint64_t>(info->si_addr) : pc);
}

// Translates the registers the kernel saved for the signal into the Windows x86-64 CONTEXT layout.
void FillContext(uint8_t* context, const ucontext_t* uc) {
  std::memset(context, 0, kContextSize);
  const greg_t* g = uc->uc_mcontext.gregs;
  PutU32(context + 0x30, 0x0010000F);  // AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT
  // One saved value packs three selectors: cs in bits 0 to 15, gs in 16 to 31 and fs in 32 to 47.
  const auto csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  PutU16(context + 0x38, static_cast<uint16_t>(csgsfs));        // cs
  PutU16(context + 0x3E, static_cast<uint16_t>(csgsfs >> 32));  // fs
  PutU16(context + 0x40, static_cast<uint16_t>(csgsfs >> 16));  // gs
  PutU16(context + 0x42, 0x2B);                                  // ss
  PutU32(context + 0x44, static_cast<uint32_t>(g[REG_EFL]));
  // The order of the registers in CONTEXT, which differs from the kernel's. Entry i goes to 0x78 +
  // 8 * i: RAX to 0x78, R8 (i = 8) to 0xB8 and RIP (i = 16) to 0xF8.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) {
    PutU64(context + 0x78 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  }
  // The pointer may be null. The 512 bytes are the FXSAVE area, which CONTEXT holds in the same
  // form at 0x100, with a second copy of mxcsr at 0x34.
  if (uc->uc_mcontext.fpregs) {
    std::memcpy(context + 0x100, uc->uc_mcontext.fpregs, 512);
    PutU32(context + 0x34, uc->uc_mcontext.fpregs->mxcsr);
  }
}

// The first thread to crash fills the block and waits for its dump; after that the previous action
// is restored and ends the process. It keeps to async-signal-safe calls, since the crash may have
// struck inside malloc or with a lock held.
void OnCrashSignal(int signo, siginfo_t* info, void* ucontext) {
  const int savedErrno = errno;
  State& state = TheState();
  const int self = static_cast<int>(::syscall(SYS_gettid));
  int expected = 0;
  // When the exchange fails, `expected` receives the thread already being dumped. If that is this
  // very thread, it crashed again inside the handler and goes straight on to the previous action,
  // as waiting for itself would gain nothing.
  if (state.registered.load() && state.crashingThread.compare_exchange_strong(expected, self)) {
    CrashBlock* block = state.block;
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    FillExceptionRecord(block->exceptionRecord, signo, info, static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]));
    FillContext(block->context, uc);
    block->threadId = static_cast<uint32_t>(self);
    // Set last, before the request: a value other than 0 says that the block describes an
    // exception, while RequestDump writes 0.
    block->exceptionPointers = Address32(block->pointers);
    SignalAndWait(state.descriptors, state.doneTimeoutMs);
  } else if (expected != self) {
    // Another thread crashes at the same time: let its dump finish first.
    pollfd p{state.descriptors.doneEvent, POLLIN, 0};
    ::poll(&p, 1, state.doneTimeoutMs);
  }
  // End the way the process would have without us.
  ::sigaction(signo, &state.previous[signo], nullptr);
  // A hardware fault repeats by itself when the handler returns to the same instruction. A
  // breakpoint does not, nor does a signal sent by kill or abort (si_code <= 0), so those are sent
  // again; the signal is blocked here and arrives on return.
  if (signo == SIGTRAP || info->si_code <= 0) {
    ::syscall(SYS_tgkill, ::getpid(), self, signo);
  }
  errno = savedErrno;
}

// Gives the calling thread a stack of its own for signals, then installs the handler. After a
// stack overflow the normal stack has no room left for a handler to run on.
bool InstallCrashHandlers(State& state) {
  // Alternate stacks belong to a single thread, so the flag is kept per thread. The memory stays
  // mapped, as the kernel goes on using it.
  static thread_local bool hasAltStack = false;
  if (!hasAltStack) {
    const size_t size = 64 * 1024;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) return false;
    hasAltStack = true;
  }
  struct sigaction action{};
  action.sa_sigaction = OnCrashSignal;
  // SA_SIGINFO passes the handler the fault details and registers; SA_ONSTACK makes it use the
  // alternate stack.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // With an empty mask a different crash signal can still arrive during the handler, which is how
  // a crash inside it is noticed.
  sigemptyset(&action.sa_mask);
  for (int signo : kHandledSignals) {
    if (::sigaction(signo, &action, &state.previous[signo]) != 0) return false;
  }
  return true;
}

}  // namespace

// Prefers a server that already listens and starts one only when the connection fails. The state's
// lock is held throughout, so Set calls and requests from other threads wait until it returns.
bool Start(const Options& options, std::string* error) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (state.registered.load()) {
    SetError(error, "already registered with the crash server");
    return false;
  }
  // Mapped before anything else because the registration consists of addresses in the block.
  if (!Block(state)) {
    SetError(error, std::string("cannot map the crash data below 4 GiB: ") + std::strerror(errno));
    return false;
  }
  state.doneTimeoutMs = options.doneTimeoutMs;
  pipeName = options.pipeName.empty() ? kDefaultPipeName : options.pipeName;
  // O_CREAT opens the semaphore whether or not it exists yet. A failure is tolerated: AwaitServer
  // then relies on connecting alone.
  sem_t* ready = ::sem_open(kReadySemaphore, O_CREAT, 0600, 0);
  // A server that is just ending may still take a connection and then drop it
  // without a reply: such an attempt is made again, with a new server.
  bool ok = false;
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    int fd = ConnectToPipe();
    if (fd < 0) {
      const pid_t server = SpawnServer(options, error);
      // SpawnServer has already put the reason in `error`, and another attempt would use the same
      // path.
      if (!server) break;
      ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(server), 0, 0, 0);
      fd = AwaitServer(ready, options.readyTimeoutMs);
    }
    if (fd < 0) {
      SetError(error, "the crash server did not become ready in time");
      break;
    }
    ok = Register(state, options, fd, error);
    ::close(fd);
    // Leaves a server that is ending time to give up its name, so the next attempt does not reach
    // it again.
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (ready != SEM_FAILED) ::sem_close(ready);
  if (!ok) return false;
  // Set only once the block, descriptors and timeout are in place, because the handler reads them
  // without the lock as soon as it sees this flag.
  state.registered = true;
  if (options.installCrashHandlers && !InstallCrashHandlers(state)) {
    SetError(error, std::string("cannot install the crash handlers: ") + std::strerror(errno));
    return false;
  }
  return true;
}

bool IsRegistered() { return TheState().registered.load(); }
pid_t ServerProcessId() { return TheState().serverPid; }

// The copy names the same open descriptors, which the state still owns; a caller that closes them
// breaks later requests.
Descriptors RegisteredDescriptors() {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  return state.descriptors;
}

// Keeps the lock while it waits, so requests go one after another and no Set call changes the
// block during the dump.
bool RequestDump(int timeoutMs) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (!state.registered.load()) return false;
  state.block->threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  // 0 marks a dump without an exception.
  state.block->exceptionPointers = 0;
  return SignalAndWait(state.descriptors, timeoutMs);
}

bool SetCustomItem(std::string_view key, std::string_view value) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (!Block(state) || key.size() >= kItemKeySize) return false;
  state.items[std::string(key)] = std::string(value);
  // The limit of 64 KiB applies to all values together, not to each one.
  size_t total = 0;
  for (const auto& [k, v] : state.items) total += v.size();
  if (state.items.size() > kMaxItems || total > kItemValueCapacity) {
    state.items.erase(std::string(key));
    return false;
  }
  CrashBlock* block = state.block;
  block->itemCount = 0;  // readers see no half-written list
  size_t i = 0, offset = 0;
  for (const auto& [k, v] : state.items) {
    std::memset(block->itemKeys[i], 0, kItemKeySize);
    std::memcpy(block->itemKeys[i], k.data(), k.size());
    // No separators are stored: items a = "xy" and b = "z" give "xyz" with lengths 2 and 1, and a
    // reader finds each value by adding up the lengths before it.
    std::memcpy(block->itemValues + offset, v.data(), v.size());
    block->itemValueLen[i] = static_cast<uint32_t>(v.size());
    offset += v.size();
    ++i;
  }
  block->itemCount = static_cast<uint32_t>(i);
  return true;
}

bool SetCustomInfo(std::u16string_view name, std::u16string_view value) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (!Block(state) || name.empty()) return false;
  auto& entries = state.block->customInfo;
  size_t slot = kCustomInfoCount;
  for (size_t i = 0; i < kCustomInfoCount && slot == kCustomInfoCount; ++i) {
    // Compares the stored part of the name, at most 63 units, so setting a name again replaces its
    // value and does not use up another entry.
    if (std::u16string_view(entries[i][0]) == name.substr(0, 63)) slot = i;
  }
  for (size_t i = 0; i < kCustomInfoCount && slot == kCustomInfoCount; ++i) {
    // Reached with no slot only when the name is new; with all 32 entries taken, the call returns
    // false.
    if (entries[i][0][0] == 0) slot = i;
  }
  if (slot == kCustomInfoCount) return false;
  std::memset(entries[slot], 0, sizeof entries[slot]);
  std::memcpy(entries[slot][1], value.data(), std::min<size_t>(value.size(), 63) * 2);
  // Written after the value, because a name that is not empty marks the entry as used. Both are
  // cut to 63 units of 2 bytes, and the cleared 64th ends them.
  std::memcpy(entries[slot][0], name.data(), std::min<size_t>(name.size(), 63) * 2);
  return true;
}

bool SetScriptRuntimeInfo(std::string_view text) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (!Block(state) || text.size() > kScriptInfoCapacity) return false;
  // The length goes to 0 first and gets its real value last, so a dump taken in between shows no
  // text rather than a mixture of old and new.
  state.block->pythonInfoLen = 0;
  std::memcpy(state.block->scriptInfo, text.data(), text.size());
  state.block->pythonInfoLen = static_cast<uint32_t>(text.size());
  return true;
}

bool SetAssertionRecord(const void* bytes, size_t size) {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  if (!Block(state) || size > kAssertionRecordSize) return false;
  // The registration passes no length for this record, so the unused rest must read as zeros and
  // not as part of an earlier one.
  std::memset(state.block->assertionRecord, 0, kAssertionRecordSize);
  std::memcpy(state.block->assertionRecord, bytes, size);
  return true;
}

}  // namespace crash::client
