// The crash pipe server: registers clients over the named pipe, one connection
// at a time, driven by one event and a thread-pool wait; owns the records of
// the registered clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "pipe_server/client_record.h"
#include "platform/os.h"
#include "protocol/pipe_message.h"

namespace crash {

// How long one step of a connection (the request read, the reply write, the
// acknowledgement read) may take before the connection is reset.
inline constexpr DWORD kStepDeadlineMs = 3000;

// The directory dumps go to, for every server made later in this process.
std::u16string& DefaultDumpDirectory();

enum class ConnState : uint32_t {
  NotStarted = 0,
  Failed = 1,
  StartConnect = 2,
  FinishConnect = 3,
  StartRequestRead = 4,
  FinishRequestRead = 5,
  HandleRequest = 6,
  FinishReplyWrite = 7,
  StartAckRead = 8,
  FinishAckRead = 9,
  ResetConnection = 10,
};

class CrashPipeServer {
 public:
  using ClientCallback = void (*)(void* user, ClientRecord& client);
  using CrashCallback = void (*)(void* user, ClientRecord& client, const std::u16string* dumpPath);
  // A registration refused for a reason worth a line (the client's process is
  // known, but not one the server may serve), with that reason.
  using RefusalCallback = void (*)(void* user, uint32_t processId, const std::string& reason);

  struct Callbacks {
    ClientCallback onClientConnected = nullptr;
    void* connectedUser = nullptr;
    CrashCallback onClientCrashed = nullptr;
    void* crashedUser = nullptr;
    ClientCallback onClientExit = nullptr;
    void* exitUser = nullptr;
    // What a dump request of a client does: runs on the request's wait, must
    // reset the request event and set the done event. Without it a request
    // only releases the client.
    ClientCallback onDumpRequest = nullptr;
    void* requestUser = nullptr;
    RefusalCallback onClientRefused = nullptr;
    void* refusedUser = nullptr;
  };

  CrashPipeServer(Os& os, std::u16string pipeName, Callbacks callbacks);
  ~CrashPipeServer();
  CrashPipeServer(const CrashPipeServer&) = delete;
  CrashPipeServer& operator=(const CrashPipeServer&) = delete;

  bool Start();
  // The number of registered clients, read under the server's lock.
  size_t ClientCount();
  ConnState State() const { return connState.load(); }

  // The dispatcher: the callback of the pipe event's wait.
  static void CRASH_STDCALL OnPipeEvent(void* context, uint8_t timedOut);
  // The callback of a client's dump-request wait: hands the request to
  // onDumpRequest.
  static void CRASH_STDCALL OnDumpRequest(void* context, uint8_t timedOut);
  // Registers the client's two waits and puts it into the client list; on
  // failure the record is handed back for destruction.
  bool WatchClient(std::unique_ptr<ClientRecord>& record);
  // Removes an ended client: runs on its exit wait.
  void RemoveExitedClient(ClientRecord& client);

  Os& os;
  std::mutex serverLock;
  std::list<std::unique_ptr<ClientRecord>> clientList;
  const std::u16string pipeName;
  Handle pipeEvent = nullptr;
  Handle pipeHandle = nullptr;
  Handle pipeWait = nullptr;
  Handle serverMutex = nullptr;
  const Callbacks callbacks;
  const std::u16string dumpDirectory;
  std::atomic<ConnState> connState{ConnState::NotStarted};
  std::atomic<bool> stopping{false};

 private:
  void Dispatch(bool timedOut);
  void OnStepDeadline();
  void Signal();
  void Reset();
  void OnStartConnect();
  void OnFinishConnect();
  void OnStartRequestRead();
  void OnFinishRequestRead();
  void OnHandleRequest();
  void OnFinishReplyWrite();
  void OnStartAckRead();
  void OnFinishAckRead();
  void OnResetConnection();
  void OnFailed();
  bool PeerMatches(const PipeMessage& request);
  bool ClientIsOurPeer(const ClientRecord& record);
  bool ClientHasOurWidth(const ClientRecord& record);
  void ReportRefusal(const ClientRecord& record, const std::string& reason);
  std::string ErrorText(DWORD error);
  bool SendReply(std::unique_ptr<ClientRecord>& record);

  OVERLAPPED pipeIo{};
  uint8_t messageBuffer[PipeMessage::kSize]{};
  uint64_t connectingClient = 0;  // serial of the record registered on this connection
  uint32_t receivedBytes = 0;
};

}  // namespace crash
