// The server against clients of each width, as real processes: it runs here,
// on a pipe of its own, and each program named on the command line (a
// width_client of either build) registers with it. A client of this
// program's width must be registered; one of the other width refused, with
// the reason reported. Only a system that runs both widths (64-bit Windows,
// or wine with its 32-bit part) can run the other width's client.
// Exit code 0 when every client had the answer its width calls for.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>
#include <vector>

#include "pipe_server/crash_pipe_server.h"
// After our names: windows.h turns TRUE, INFINITE, ERROR_* into macros.
#include <windows.h>

namespace {

struct Refusals {
  std::mutex lock;
  std::vector<std::string> reasons;
};

void NoteRefusal(void* user, uint32_t processId, const std::string& reason) {
  auto& refusals = *static_cast<Refusals*>(user);
  std::lock_guard guard(refusals.lock);
  refusals.reasons.push_back(std::to_string(processId) + ": " + reason);
}

// The width a PE file's machine field names: 32, 64, or 0 when it is none.
int WidthOf(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  unsigned char dos[0x40] = {};
  if (!file.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return 0;
  const uint32_t peOffset = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | static_cast<uint32_t>(dos[0x3F]) << 24;
  unsigned char header[6] = {};
  if (!file.seekg(peOffset) || !file.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  if (header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0) return 0;
  const unsigned machine = header[4] | header[5] << 8;
  return machine == 0x14C ? 32 : machine == 0x8664 ? 64 : 0;
}

// A host path (as the build names its files) in the form Windows programs
// take: wine's drive Z: is the host's root.
std::wstring WindowsPath(std::wstring path) {
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path) c = c == L'/' ? L'\\' : c;
  return path;
}

// Runs the client against the pipe; its exit code, or -1.
long RunClient(const std::wstring& client, const std::wstring& pipe) {
  std::wstring commandLine = L"\"" + client + L"\" " + pipe;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(client.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    std::printf("cannot start %ls: error %lu\n", client.c_str(), ::GetLastError());
    return -1;
  }
  ::CloseHandle(process.hThread);
  DWORD code = 0;
  const bool ended = ::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(process.hProcess, 99);
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  return ended ? static_cast<long>(code) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are ASCII paths and names.
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i], argv[i] + std::strlen(argv[i]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: width_registration_test WIDTH_CLIENT.exe...\n");
    return 2;
  }
  const int ourWidth = static_cast<int>(sizeof(void*) * 8);
  const std::wstring pipe = L"\\\\.\\pipe\\crashdump\\width-" + std::to_wstring(::GetCurrentProcessId());
  Refusals refusals;
  crash::CrashPipeServer::Callbacks callbacks;
  callbacks.onClientRefused = NoteRefusal;
  callbacks.refusedUser = &refusals;
  crash::CrashPipeServer server(crash::SystemOs(), std::u16string(pipe.begin(), pipe.end()), callbacks);
  if (!server.Start()) {
    std::printf("FAIL: the server does not start on %ls\n", pipe.c_str());
    return 1;
  }
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const std::wstring client = WindowsPath(args[static_cast<size_t>(i)]);
    const int theirWidth = WidthOf(client);
    if (theirWidth == 0) {
      std::printf("FAIL: %ls is no x86 or x86-64 program\n", client.c_str());
      ++failures;
      continue;
    }
    {
      std::lock_guard guard(refusals.lock);
      refusals.reasons.clear();
    }
    const long code = RunClient(client, pipe);
    const bool sameWidth = theirWidth == ourWidth;
    std::string reasons;
    {
      std::lock_guard guard(refusals.lock);
      for (const std::string& reason : refusals.reasons) reasons += reason + "; ";
    }
    const std::string wanted = "it is a " + std::to_string(theirWidth) + "-bit process and this server is " +
                               std::to_string(ourWidth) + "-bit";
    const bool ok = sameWidth ? code == 0 && reasons.empty()
                              : code == 1 && reasons.find(wanted) != std::string::npos;
    std::printf("%s: a %d-bit client of this %d-bit server was %s (exit code %ld)%s%s\n", ok ? "ok" : "FAIL",
                theirWidth, ourWidth, code == 0 ? "registered" : code == 1 ? "refused" : "not answered", code,
                reasons.empty() ? "" : "; reported: ", reasons.c_str());
    failures += ok ? 0 : 1;
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
