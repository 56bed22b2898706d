// What the Os contract tests need of the system under them, implemented once
// per system (the Windows half needs windows.h, so it lives beside the Windows
// layer): this test program as a peer process, a pipe's client end as this
// system's clients open it, and a page before a hole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"

namespace crash::os_contract {

// Generous: the machine is small and shared, and wine is slow to start.
constexpr int kPatienceMs = 30000;

// This test program and its process id.
std::string SelfPath();
DWORD SelfProcessId();

// This test program in its peer part (RunPeer), standard input and output on
// pipes held by the test. Killed when dropped while it still runs.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& arguments);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const;
  DWORD pid() const;
  // The next line it prints (without line break), "" at its end or time-out.
  std::string ReadLine(int timeoutMs = kPatienceMs);
  bool WriteLine(const std::string& line);
  void CloseInput();
  // Its exit code, or -1 when it did not end in time.
  int Wait(int timeoutMs = kPatienceMs);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The client end of a named pipe, opened as this system's clients open it
// (message read mode), waiting for the server up to `timeoutMs`.
class PipeClient {
 public:
  PipeClient() = default;
  ~PipeClient() { Close(); }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  bool Connect(const std::string& name, int timeoutMs = kPatienceMs);
  bool Send(const std::string& message);
  // One whole message; "" on failure or when the server hung up.
  std::string Receive(int timeoutMs = kPatienceMs);
  void Close();

 private:
  intptr_t end_ = -1;
};

// A readable page whose next page is not accessible; returns the address of
// the last `tailSize` bytes of the readable one.
char* PageBeforeAHole(size_t tailSize);

}  // namespace crash::os_contract
