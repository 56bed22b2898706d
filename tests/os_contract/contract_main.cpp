// The contract tests' program: the tests, or with "peer" first the other
// process a test needs (a pipe client, a holder of memory, a receiver of a
// duplicated handle), written against the same Os.
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include "tests/os_contract/contract_support.h"

namespace crash::os_contract {

std::string SelfPath() {
  WCHAR path[4096];
  const DWORD length = SystemOs().GetModuleFileNameW(nullptr, path, 4096);
  return Utf16ToUtf8(std::u16string_view(path, length < 4096 ? length : 0));
}

DWORD SelfProcessId() { return SystemOs().GetCurrentProcessId(); }

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Connects, says "connected", then follows its standard input: "send TEXT",
// "receive", "close".
int PipeClientPeer(const std::string& name) {
  PipeClient client;
  if (!client.Connect(name)) {
    Say("connect failed");
    return 1;
  }
  Say("connected");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("send ", 0) == 0) {
      Say(client.Send(line.substr(5)) ? "sent" : "send failed");
    } else if (line == "receive") {
      Say("got " + client.Receive());
    } else if (line == "close") {
      client.Close();
      Say("closed");
    }
  }
  return 0;
}

// Keeps 16 known bytes right before a hole; says where, then waits for the end
// of its standard input.
int MemoryPeer() {
  char* tail = PageBeforeAHole(16);
  if (!tail) return 1;
  std::copy_n("0123456789abcdef", 16, tail);
  char address[32];
  std::snprintf(address, sizeof address, "%" PRIxPTR, reinterpret_cast<uintptr_t>(tail));
  Say(std::string("address ") + address);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Reads "handle HEX", a handle value valid in this process, and says what
// setting it and waiting on it gave.
int EventUserPeer() {
  Say("ready");
  std::string line;
  if (!std::getline(std::cin, line) || line.rfind("handle ", 0) != 0) return 1;
  const auto handle = reinterpret_cast<Handle>(static_cast<uintptr_t>(std::stoull(line.substr(7), nullptr, 16)));
  Os& os = SystemOs();
  const BOOL set = os.SetEvent(handle);
  Say("set " + std::to_string(set) + " " + std::to_string(set ? 0 : os.GetLastError()));
  const DWORD waited = os.WaitForSingleObject(handle, 0);
  Say("wait " + std::to_string(waited) + " " + std::to_string(waited == WAIT_FAILED ? os.GetLastError() : 0));
  return 0;
}

}  // namespace

int RunPeer(const std::vector<std::string>& arguments) {
  if (arguments.size() == 2 && arguments[0] == "pipe-client") return PipeClientPeer(arguments[1]);
  if (arguments.size() == 1 && arguments[0] == "memory") return MemoryPeer();
  if (arguments.size() == 1 && arguments[0] == "event-user") return EventUserPeer();
  Say("unknown peer part");
  return 2;
}

}  // namespace crash::os_contract

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "peer") {
    return crash::os_contract::RunPeer(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
