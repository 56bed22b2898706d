// The system-specific parts of the Os contract tests on Windows: the peer
// process (CreateProcessW with its standard input and output on pipes), the
// pipe's client end (CreateFileW in message read mode, as a Windows client
// opens it) and a page before a hole. It lives here because it needs
// windows.h; it is built into the contract tests only.
#include <chrono>

#include "platform/testing/contract_system.h"

#include "platform/utf.h"
#include "platform/win32/windows_sdk.h"

namespace crash::os_contract {
namespace {

// Runs the program that SelfPath() names a second time, with "peer" as its first argument, and
// talks to it in lines of text. WriteLine feeds its input, ReadLine takes its output through a
// buffer that lives between calls, CloseInput ends the input and Wait gives the exit code. The
// constructor reports failure only through started(), so that is asked first. PipeClient is
// separate: Send and Receive work only after a successful Connect. Failures come back as false,
// -1, null or an empty string.
std::wstring Quoted(const std::string& argument) {
  const std::u16string wide = Utf8ToUtf16(argument);
  std::wstring quoted = L"\"";
  for (char16_t c : wide) {
    // The backslash keeps an embedded quote from ending the argument when the child splits its
    // command line: a"b is passed as "a\"b".
    if (c == u'"') quoted += L'\\';
    quoted += static_cast<wchar_t>(c);
  }
  return quoted + L"\"";
}

}  // namespace

struct PeerProcess::State {
  PROCESS_INFORMATION process{};
  HANDLE out = nullptr;  // its standard output, our end
  HANDLE in = nullptr;   // its standard input, our end
  std::string buffer;
};

PeerProcess::PeerProcess(const std::vector<std::string>& arguments) : state_(std::make_unique<State>()) {
  // Both pipes start with inheritable ends so that the child can receive its two. Ours lose the
  // flag before the process starts; a child holding a copy of its own input's write end would
  // never see end of file after CloseInput.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childOut = nullptr;
  HANDLE childIn = nullptr;
  if (!::CreatePipe(&state_->out, &childOut, &inheritable, 0)) return;
  if (!::CreatePipe(&childIn, &state_->in, &inheritable, 0)) {
    ::CloseHandle(childOut);
    // The end already stored in state_->out is closed by the destructor.
    return;
  }
  // Our ends stay ours.
  ::SetHandleInformation(state_->out, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(state_->in, HANDLE_FLAG_INHERIT, 0);

  std::wstring commandLine = Quoted(SelfPath()) + L" peer";
  for (const std::string& argument : arguments) commandLine += L" " + Quoted(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
  // has to be on for the standard handles to reach the child.
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &state_->process)) {
    // A null hProcess is what started(), Wait and the destructor take as "no process".
    state_->process = PROCESS_INFORMATION{};
  }
  ::CloseHandle(childOut);
  ::CloseHandle(childIn);
}

PeerProcess::~PeerProcess() {
  CloseInput();
  if (state_->process.hProcess) {
    // A zero wait only asks whether the peer still runs. One that does is terminated, then waited
    // for so that it is normally gone when the destructor returns.
    if (::WaitForSingleObject(state_->process.hProcess, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(state_->process.hProcess, 1);
      ::WaitForSingleObject(state_->process.hProcess, static_cast<DWORD>(kPatienceMs));
    }
    ::CloseHandle(state_->process.hProcess);
    ::CloseHandle(state_->process.hThread);
  }
  if (state_->out) ::CloseHandle(state_->out);
}

bool PeerProcess::started() const { return state_->process.hProcess != nullptr; }
DWORD PeerProcess::pid() const { return state_->process.dwProcessId; }

// An empty string means an empty line, a timeout or a closed pipe alike. Text without its newline
// stays in the buffer for the next call.
std::string PeerProcess::ReadLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // One read may bring several lines, so the buffer is searched before the pipe: "a\r\nb\n"
    // gives "a" now and "b" on the next call without a read.
    const auto newline = state_->buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = state_->buffer.substr(0, newline);
      state_->buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();  // the runtime's text mode
      return line;
    }
    ::DWORD available = 0;
    // Peeking never blocks, which is what lets the deadline work on a synchronous pipe. It fails
    // once the output is drained and the child's end is closed, and that needs our copy of
    // childOut closed in the constructor.
    if (!state_->out || !::PeekNamedPipe(state_->out, nullptr, 0, nullptr, &available, nullptr)) return "";
    if (available == 0) {
      if (std::chrono::steady_clock::now() > deadline) return "";
      ::Sleep(5);
      continue;
    }
    char chunk[256];
    ::DWORD got = 0;
    // Asks for no more than the peek reported.
    if (!::ReadFile(state_->out, chunk, sizeof chunk < available ? sizeof chunk : available, &got, nullptr)) {
      return "";
    }
    state_->buffer.append(chunk, got);
  }
}

bool PeerProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  ::DWORD written = 0;
  return state_->in && ::WriteFile(state_->in, text.data(), static_cast<::DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

void PeerProcess::CloseInput() {
  if (state_->in) ::CloseHandle(state_->in);
  // Cleared so that the destructor's second call does nothing and WriteLine returns false from
  // here on.
  state_->in = nullptr;
}

int PeerProcess::Wait(int timeoutMs) {
  if (!state_->process.hProcess ||
      ::WaitForSingleObject(state_->process.hProcess, static_cast<::DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    // Also the answer when the peer is still running at the timeout; it is left running.
    return -1;
  }
  ::DWORD code = 0;
  return ::GetExitCodeProcess(state_->process.hProcess, &code) ? static_cast<int>(code) : -1;
}

bool PipeClient::Connect(const std::string& name, int timeoutMs) {
  Close();
  const std::u16string wide = Utf8ToUtf16(name);
  const auto* path = reinterpret_cast<const wchar_t*>(wide.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    HANDLE pipe = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      ::DWORD mode = PIPE_READMODE_MESSAGE;
      ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
      end_ = reinterpret_cast<intptr_t>(pipe);
      return true;
    }
    const ::DWORD error = ::GetLastError();
    // Looked at only after a failed attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(path, 100);
    } else {
      ::Sleep(10);  // the server has not created the pipe yet
    }
  }
}

bool PipeClient::Send(const std::string& message) {
  ::DWORD written = 0;
  return end_ != -1 && ::WriteFile(reinterpret_cast<HANDLE>(end_), message.data(),
                                   static_cast<::DWORD>(message.size()), &written, nullptr) &&
         written == message.size();
}

// A blocking read: the peer that calls it is ended by the test if it hangs.
std::string PipeClient::Receive(int) {
  if (end_ == -1) return "";
  char buffer[256];
  ::DWORD got = 0;
  // In message read mode one read takes one message at most. A message longer than the buffer
  // makes ReadFile fail, and the result is empty.
  if (!::ReadFile(reinterpret_cast<HANDLE>(end_), buffer, sizeof buffer, &got, nullptr)) return "";
  return std::string(buffer, got);
}

void PipeClient::Close() {
  if (end_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(end_));
  end_ = -1;
}

char* PageBeforeAHole(size_t tailSize) {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  // Two pages reserved, the first committed: the second is not memory yet.
  auto* pages = static_cast<char*>(::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
  if (!pages || !::VirtualAlloc(pages, page, MEM_COMMIT, PAGE_READWRITE)) return nullptr;
  // The tail ends exactly at the hole: with a 4096-byte page and a tailSize of 16 the result is
  // pages + 4080, and touching byte 16 faults. tailSize must not exceed one page.
  return pages + page - tailSize;
}

}  // namespace crash::os_contract
