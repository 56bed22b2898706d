// A raw client of the crash pipe, built for each width: it registers itself
// with the server on the pipe named by its argument and says what came of it.
// Exit code 0: registered; 1: refused (the connection ended without a
// reply); 2: the pipe could not be used.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/pipe_message.h"

int main(int argc, char** argv) {
  // The arguments are ASCII paths and names.
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i], argv[i] + std::strlen(argv[i]));
  if (argc != 2) {
    std::fprintf(stderr, "usage: width_client PIPE_NAME\n");
    return 2;
  }
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = ::CreateFileW(args[1].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(args[1].c_str(), 100);
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    std::printf("cannot open the pipe: error %lu\n", ::GetLastError());
    return 2;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  crash::PipeMessage request{};
  request.kind = static_cast<uint32_t>(crash::MessageKind::Register);
  request.processId = ::GetCurrentProcessId();
  request.threadIdAddr = 0x1000;
  request.exceptionInfoAddr = 0x2000;
  request.assertionRecordAddr = 0x3000;
  const auto bytes = request.Encode();
  DWORD moved = 0;
  if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, nullptr)) {
    std::printf("cannot send the registration: error %lu\n", ::GetLastError());
    return 2;
  }
  uint8_t reply[crash::PipeMessage::kSize] = {};
  if (!::ReadFile(pipe, reply, sizeof reply, &moved, nullptr) || moved != sizeof reply ||
      crash::PipeMessage::Decode(reply, moved).kind != static_cast<uint32_t>(crash::MessageKind::RegisterReply)) {
    std::printf("refused (%u-bit client)\n", static_cast<unsigned>(sizeof(void*) * 8));
    return 1;
  }
  ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, nullptr);  // the acknowledgement
  ::CloseHandle(pipe);
  std::printf("registered (%u-bit client)\n", static_cast<unsigned>(sizeof(void*) * 8));
  return 0;
}
