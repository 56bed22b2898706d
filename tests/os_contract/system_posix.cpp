// The system-specific parts of the contract tests on Linux: the peer process,
// the pipe's client end (the raw socket a Linux client speaks) and a page
// before a hole.
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/os_contract/contract_support.h"
#include "tests/platform/peer_socket.h"
#include "tests/support/line_reader.h"

extern char** environ;

namespace crash::os_contract {

// The parent's view of the child. A value of -1 means no process or no open descriptor.
struct PeerProcess::State {
  pid_t pid = -1;
  // Read end of the child's standard output.
  int out = -1;
  // Write end of the child's standard input.
  int in = -1;
  // Once the child is collected its pid may be reused, so it must not be signalled or waited for
  // again.
  bool reaped = false;
  int exitCode = -1;
  std::string buffer;
};

PeerProcess::PeerProcess(const std::vector<std::string>& arguments) : state_(std::make_unique<State>()) {
  int out[2];
  int in[2];
  // Close-on-exec keeps these originals out of the child; the dup2 copies stay open. If the child
  // inherited in[1], it would never see end of file after CloseInput.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // Runs this same executable in its peer role: {"memory"} becomes SelfPath(), "peer", "memory".
  std::vector<std::string> argv{SelfPath(), "peer"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The pid is unspecified after a failed spawn, so it is put back to -1 for started().
  if (::posix_spawn(&state_->pid, args[0], &actions, nullptr, args.data(), environ) != 0) state_->pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // Kept even when the spawn failed; the destructor closes both.
  state_->out = out[0];
  state_->in = in[1];
}

// A child not yet collected is killed at once, with no time to react to the closed input. Call
// Wait first if its exit code matters. The waitpid leaves no zombie.
PeerProcess::~PeerProcess() {
  CloseInput();
  if (state_->pid > 0 && !state_->reaped) {
    ::kill(state_->pid, SIGKILL);
    ::waitpid(state_->pid, nullptr, 0);
  }
  if (state_->out >= 0) ::close(state_->out);
}

bool PeerProcess::started() const { return state_->pid > 0; }
DWORD PeerProcess::pid() const { return static_cast<DWORD>(state_->pid); }

std::string PeerProcess::ReadLine(int timeoutMs) {
  return crash::testing::ReadLineFrom(state_->out, state_->buffer, timeoutMs);
}

bool PeerProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  return state_->in >= 0 && ::write(state_->in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Gives the peer end of file on its standard input. Repeated calls do nothing.
void PeerProcess::CloseInput() {
  if (state_->in >= 0) ::close(state_->in);
  state_->in = -1;
}

// Polls every 5 ms and remembers the exit code for later calls. Death by a signal gives 128 plus
// its number, so SIGKILL (9) gives 137. A time-out or a waitpid error gives -1.
int PeerProcess::Wait(int timeoutMs) {
  if (state_->reaped) return state_->exitCode;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
    if (done == state_->pid) {
      state_->reaped = true;
      state_->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return state_->exitCode;
    }
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    ::usleep(5000);
  }
}

// Drops any earlier connection, then retries every 10 ms after any failure, so the server may
// start later than the client. At least one attempt is made, even with a time-out of 0.
bool PipeClient::Connect(const std::string& name, int timeoutMs) {
  Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int fd = platform_test::ConnectToPipe(name);
    if (fd >= 0) {
      end_ = fd;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
}

bool PipeClient::Send(const std::string& message) {
  return end_ >= 0 && platform_test::SendText(static_cast<int>(end_), message);
}

// An empty string stands for no connection, a time-out, a failure or a closed peer alike.
std::string PipeClient::Receive(int timeoutMs) {
  return end_ >= 0 ? platform_test::ReceiveText(static_cast<int>(end_), timeoutMs) : std::string();
}

void PipeClient::Close() {
  if (end_ >= 0) ::close(static_cast<int>(end_));
  end_ = -1;
}

// Returns the address tailSize bytes before the unmapped second page. With 4096-byte pages and a
// tailSize of 16 that is offset 4080: 16 bytes are readable and the 17th is in the hole. tailSize
// must not exceed one page.
char* PageBeforeAHole(size_t tailSize) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  ::munmap(static_cast<char*>(pages) + page, page);
  return static_cast<char*>(pages) + page - tailSize;
}

}  // namespace crash::os_contract
