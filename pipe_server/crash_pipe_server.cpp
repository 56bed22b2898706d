#include "pipe_server/crash_pipe_server.h"

#include <cstring>
#include <utility>

#include "platform/utf.h"

namespace crash {

std::u16string& DefaultDumpDirectory() {
  static auto* directory = new std::u16string(u".");
  return *directory;
}

CrashPipeServer::CrashPipeServer(Os& os_, std::u16string pipeName_, Callbacks callbacks_)
    : os(os_), pipeName(std::move(pipeName_)), callbacks(callbacks_), dumpDirectory(DefaultDumpDirectory()) {}

bool CrashPipeServer::Start() {
  ConnState expected = ConnState::NotStarted;
  if (!connState.compare_exchange_strong(expected, ConnState::StartConnect)) return false;
  serverMutex = os.CreateMutexW(nullptr, TRUE, nullptr);
  if (!serverMutex) return false;
  pipeEvent = os.CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!pipeEvent) return false;
  pipeIo.hEvent = pipeEvent;
  // The wait's time-out is the deadline of each step of a connection: every
  // step starts with the event, so a time-out means the step took too long.
  if (!os.RegisterWaitForSingleObject(&pipeWait, pipeEvent, &CrashPipeServer::OnPipeEvent, this, kStepDeadlineMs,
                                      WT_EXECUTEINWAITTHREAD)) {
    pipeWait = nullptr;
    return false;
  }
  // One instance, ours from its creation on (nobody else can add one and
  // take our clients), open to the user and the system only, and to no
  // process of another machine.
  pipeHandle = os.CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   64, 64, 0, os.OwnerOnlySecurityAttributes());
  if (pipeHandle == INVALID_HANDLE_VALUE) {
    pipeHandle = nullptr;
    return false;
  }
  if (!os.SetEvent(pipeEvent)) {
    connState = ConnState::Failed;
    return false;
  }
  return true;
}

size_t CrashPipeServer::ClientCount() {
  std::lock_guard guard(serverLock);
  return clientList.size();
}

CrashPipeServer::~CrashPipeServer() {
  {
    std::lock_guard guard(serverLock);
    stopping = true;
  }
  if (pipeHandle) os.DisconnectNamedPipe(pipeHandle);
  for (int i = 0; i < 100 && connState.load() != ConnState::Failed; ++i) os.Sleep(10);
  if (pipeWait) os.UnregisterWaitEx(pipeWait, INVALID_HANDLE_VALUE);
  pipeWait = nullptr;
  if (pipeHandle) os.CloseHandle(pipeHandle);
  pipeHandle = nullptr;
  for (auto& record : clientList) {
    record->EndRequests();
    if (record->exitWait) os.UnregisterWaitEx(record->exitWait, INVALID_HANDLE_VALUE);
    record->exitWait = nullptr;
  }
  clientList.clear();
  if (serverMutex) {
    os.ReleaseMutex(serverMutex);
    os.CloseHandle(serverMutex);
  }
  if (pipeEvent) os.CloseHandle(pipeEvent);
}

void CRASH_STDCALL CrashPipeServer::OnPipeEvent(void* context, uint8_t timedOut) {
  static_cast<CrashPipeServer*>(context)->Dispatch(timedOut != 0);
}

void CrashPipeServer::Dispatch(bool timedOut) {
  if (stopping.load()) {
    connState = ConnState::Failed;
    os.ResetEvent(pipeEvent);
    return;
  }
  if (timedOut) {
    OnStepDeadline();
    return;
  }
  switch (connState.load()) {
    case ConnState::Failed: OnFailed(); break;
    case ConnState::StartConnect: OnStartConnect(); break;
    case ConnState::FinishConnect: OnFinishConnect(); break;
    case ConnState::StartRequestRead: OnStartRequestRead(); break;
    case ConnState::FinishRequestRead: OnFinishRequestRead(); break;
    case ConnState::HandleRequest: OnHandleRequest(); break;
    case ConnState::FinishReplyWrite: OnFinishReplyWrite(); break;
    case ConnState::StartAckRead: OnStartAckRead(); break;
    case ConnState::FinishAckRead: OnFinishAckRead(); break;
    case ConnState::ResetConnection: OnResetConnection(); break;
    default: connState = ConnState::Failed; break;
  }
}

// Runs the dispatcher again at once; a failed signal ends listening.
void CrashPipeServer::Signal() {
  if (!os.SetEvent(pipeEvent)) connState = ConnState::Failed;
}

void CrashPipeServer::Reset() {
  connState = ConnState::ResetConnection;
  Signal();
}

// A peer that does not send its request, read its reply or acknowledge it in
// time loses its connection, as for any failed step, so that it keeps no
// other client out. A record registered before the acknowledgement stays.
// Waiting for a client to connect has no deadline.
void CrashPipeServer::OnStepDeadline() {
  switch (connState.load()) {
    case ConnState::FinishRequestRead:
    case ConnState::FinishReplyWrite:
    case ConnState::FinishAckRead: Reset(); break;
    default: break;
  }
}

void CrashPipeServer::OnFailed() {
  if (stopping.load()) return;
  // Listening ends for good; registered clients are still served by their waits.
  if (pipeWait) os.UnregisterWait(pipeWait);
  pipeWait = nullptr;
  if (pipeHandle) os.CloseHandle(pipeHandle);
  pipeHandle = nullptr;
  if (pipeEvent) os.CloseHandle(pipeEvent);
  pipeEvent = nullptr;
}

void CrashPipeServer::OnStartConnect() {
  if (os.ResetEvent(pipeEvent)) {
    if (!os.ConnectNamedPipe(pipeHandle, &pipeIo)) {
      const DWORD error = os.GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        connState = ConnState::StartRequestRead;
        Signal();
        return;
      }
      if (error == ERROR_IO_PENDING) {
        connState = ConnState::FinishConnect;
        return;
      }
      if (error == ERROR_NO_DATA) {
        // A peer opened the instance before this call and has closed it (a
        // probe, or a client that refused us): the instance is disconnected
        // and listens again.
        Reset();
        return;
      }
    }
  }
  connState = ConnState::Failed;
  Signal();
}

void CrashPipeServer::OnFinishConnect() {
  DWORD bytes = 0;
  if (os.GetOverlappedResult(pipeHandle, &pipeIo, &bytes, FALSE)) {
    connState = ConnState::StartRequestRead;
    Signal();
  } else if (os.GetLastError() != ERROR_IO_INCOMPLETE) {
    Reset();
  }
}

void CrashPipeServer::OnStartRequestRead() {
  std::memset(messageBuffer, 0, sizeof messageBuffer);
  DWORD bytes = 0;
  if (os.ReadFile(pipeHandle, messageBuffer, PipeMessage::kSize, &bytes, &pipeIo) ||
      os.GetLastError() == ERROR_IO_PENDING) {
    connState = ConnState::FinishRequestRead;
  } else {
    Reset();
  }
}

void CrashPipeServer::OnFinishRequestRead() {
  DWORD bytes = 0;
  if (os.GetOverlappedResult(pipeHandle, &pipeIo, &bytes, FALSE) &&
      (bytes == PipeMessage::kSize || bytes == PipeMessage::kShortSize)) {
    receivedBytes = bytes;
    connState = ConnState::HandleRequest;
    Signal();
  } else {
    Reset();
  }
}

// The registration must come from the process it names.
bool CrashPipeServer::PeerMatches(const PipeMessage& request) {
  ULONG peerId = 0;
  return os.GetNamedPipeClientProcessId(pipeHandle, &peerId) && peerId == request.processId;
}

// The client's process, opened once, runs as our user (on Windows at our
// integrity level too): its token is read through the very handle the dump
// and the handle copies use.
bool CrashPipeServer::ClientIsOurPeer(const ClientRecord& record) {
  BOOL sameUser = FALSE;
  if (!os.IsProcessSameUser(record.clientProcess, &sameUser)) {
    ReportRefusal(record, "cannot tell which user it runs as: " + ErrorText(os.GetLastError()));
    return false;
  }
  if (!sameUser) ReportRefusal(record, "it does not run as this server's user (or at its integrity level)");
  return sameUser != FALSE;
}

// The text of a failed operation's error, for a refusal's reason.
std::string CrashPipeServer::ErrorText(DWORD error) {
  std::string text = Utf16ToUtf8(os.ErrorMessageText(error));
  return (text.empty() ? "error " : text + " (error ") + std::to_string(error) + (text.empty() ? "" : ")");
}

// The client's records (its exception pointers, exception record and
// context) are read with this server's layout: a client of the other width, a
// 32-bit one of a 64-bit server or the reverse, would hand it garbage. A
// width that cannot be told is refused too: the records could not be trusted.
bool CrashPipeServer::ClientHasOurWidth(const ClientRecord& record) {
  BOOL theirs = FALSE;
  BOOL ours = FALSE;
  if (!os.IsWow64Process(record.clientProcess, &theirs)) {
    ReportRefusal(record, "cannot tell whether it is a 32-bit or a 64-bit process: " + ErrorText(os.GetLastError()));
    return false;
  }
  if (!os.IsWow64Process(os.GetCurrentProcess(), &ours)) {
    ReportRefusal(record, "cannot tell whether this server is a 32-bit or a 64-bit process: " +
                              ErrorText(os.GetLastError()));
    return false;
  }
  if (theirs == ours) return true;
  // Under WOW64 means 32-bit on a 64-bit system; the other one is 64-bit.
  ReportRefusal(record, std::string("it is a ") + (theirs ? "32" : "64") + "-bit process and this server is " +
                            (ours ? "32" : "64") + "-bit: its crash records would be read with the wrong layout");
  return false;
}

void CrashPipeServer::ReportRefusal(const ClientRecord& record, const std::string& reason) {
  if (callbacks.onClientRefused) callbacks.onClientRefused(callbacks.refusedUser, record.processId, reason);
}

void CrashPipeServer::OnHandleRequest() {
  const PipeMessage request = PipeMessage::Decode(messageBuffer, receivedBytes);
  if (request.kind != static_cast<uint32_t>(MessageKind::Register) || !request.processId || !request.threadIdAddr ||
      !request.exceptionInfoAddr || !request.assertionRecordAddr || !PeerMatches(request)) {
    Reset();
    return;
  }
  auto record = std::make_unique<ClientRecord>(this, os, request);
  const uint64_t serial = record->serial;
  if (record->OpenClient() && ClientIsOurPeer(*record) && ClientHasOurWidth(*record) && SendReply(record)) {
    connectingClient = serial;
    connState = ConnState::FinishReplyWrite;
    return;
  }
  Reset();
  record.reset();  // unregisters whatever waits it already has
}

bool CrashPipeServer::SendReply(std::unique_ptr<ClientRecord>& record) {
  PipeMessage reply{};
  reply.kind = static_cast<uint32_t>(MessageKind::RegisterReply);
  reply.processId = os.GetCurrentProcessId();
  const Handle self = os.GetCurrentProcess();
  struct Grant {
    Handle source;
    DWORD access;
    uint32_t PipeMessage::*field;
  };
  const Grant grants[] = {
      {record->requestEvent, EVENT_MODIFY_STATE, &PipeMessage::requestEventHandle},
      {record->doneEvent, SYNCHRONIZE | EVENT_MODIFY_STATE, &PipeMessage::doneEventHandle},
      {serverMutex, SYNCHRONIZE, &PipeMessage::serverMutexHandle},
  };
  for (const Grant& grant : grants) {
    Handle duplicated = nullptr;
    if (!os.DuplicateHandle(self, grant.source, record->clientProcess, &duplicated, grant.access, FALSE, 0)) {
      // Take back what already went into the client.
      for (const Grant& given : grants) {
        if (uint32_t& value = reply.*given.field; value != 0) {
          os.DuplicateHandle(record->clientProcess, reinterpret_cast<Handle>(static_cast<uintptr_t>(value)), nullptr,
                             nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
          value = 0;
        }
      }
      return false;
    }
    reply.*grant.field = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(duplicated));
  }
  const auto bytes = reply.Encode();
  DWORD written = 0;
  if (!os.WriteFile(pipeHandle, bytes.data(), receivedBytes, &written, &pipeIo) &&
      os.GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  return WatchClient(record);
}

void CRASH_STDCALL CrashPipeServer::OnDumpRequest(void* context, uint8_t timedOut) {
  if (timedOut) return;  // the wait has no time limit
  auto& client = *static_cast<ClientRecord*>(context);
  CrashPipeServer& server = *client.owner;
  std::lock_guard serial(client.requestLock);
  if (client.requestsEnded.load()) return;
  const Callbacks& callbacks = server.callbacks;
  if (callbacks.onDumpRequest) {
    callbacks.onDumpRequest(callbacks.requestUser, client);
  } else {
    server.os.SetEvent(client.doneEvent);
  }
}

bool CrashPipeServer::WatchClient(std::unique_ptr<ClientRecord>& record) {
  ClientRecord& client = *record;
  // A request (its dump and its report, with an upload of many seconds) runs
  // on a worker of the pool: on the wait thread it would hold up the pipe and
  // every other client's request until it ended.
  if (!os.RegisterWaitForSingleObject(&client.requestWait, client.requestEvent, &CrashPipeServer::OnDumpRequest,
                                      &client, INFINITE, WT_EXECUTELONGFUNCTION)) {
    client.requestWait = nullptr;
    return false;
  }
  // The record goes into the list before its exit wait exists, so that a
  // client that ends at once is removed by that wait and never inserted after
  // it was freed.
  std::list<std::unique_ptr<ClientRecord>>::iterator position;
  {
    std::lock_guard guard(serverLock);
    if (stopping.load()) return false;
    clientList.push_back(std::move(record));
    position = std::prev(clientList.end());
  }
  if (os.RegisterWaitForSingleObject(&client.exitWait, client.clientProcess, &ClientRecord::OnClientProcessExit,
                                     &client, INFINITE, WT_EXECUTEONLYONCE)) {
    return true;
  }
  client.exitWait = nullptr;
  std::lock_guard guard(serverLock);
  if (stopping.load()) return false;  // destruction frees it with the list
  record = std::move(*position);
  clientList.erase(position);
  return false;
}

void CrashPipeServer::OnFinishReplyWrite() {
  DWORD bytes = 0;
  connState = os.GetOverlappedResult(pipeHandle, &pipeIo, &bytes, FALSE) ? ConnState::StartAckRead
                                                                          : ConnState::ResetConnection;
  Signal();
}

void CrashPipeServer::OnStartAckRead() {
  DWORD bytes = 0;
  if (os.ReadFile(pipeHandle, messageBuffer, PipeMessage::kSize, &bytes, &pipeIo)) {
    connState = ConnState::FinishAckRead;
    Signal();
  } else if (os.GetLastError() == ERROR_IO_PENDING) {
    connState = ConnState::FinishAckRead;
  } else {
    Reset();
  }
}

void CrashPipeServer::OnFinishAckRead() {
  DWORD bytes = 0;
  if (os.GetOverlappedResult(pipeHandle, &pipeIo, &bytes, FALSE) && callbacks.onClientConnected) {
    std::lock_guard guard(serverLock);
    for (auto& record : clientList) {
      if (record->serial == connectingClient) {
        callbacks.onClientConnected(callbacks.connectedUser, *record);
        break;
      }
    }
  }
  Reset();
}

void CrashPipeServer::OnResetConnection() {
  connectingClient = 0;
  pipeIo.Internal = 0;
  pipeIo.InternalHigh = 0;
  pipeIo.Offset = 0;
  pipeIo.OffsetHigh = 0;
  if (!os.ResetEvent(pipeEvent) || !os.DisconnectNamedPipe(pipeHandle)) {
    connState = ConnState::Failed;
    Signal();
    return;
  }
  if (stopping.load()) return;
  connState = ConnState::StartConnect;
  Signal();
}

void CrashPipeServer::RemoveExitedClient(ClientRecord& client) {
  client.EndRequests();
  if (callbacks.onClientExit) callbacks.onClientExit(callbacks.exitUser, client);
  std::unique_ptr<ClientRecord> owned;
  {
    std::lock_guard guard(serverLock);
    if (stopping.load()) return;  // destruction frees the record
    for (auto it = clientList.begin(); it != clientList.end(); ++it) {
      if (it->get() == &client) {
        owned = std::move(*it);
        clientList.erase(it);
        break;
      }
    }
  }
  if (client.exitWait) {
    os.UnregisterWait(client.exitWait);  // this is that wait's own callback
    client.exitWait = nullptr;
  }
  // `owned` is destroyed here, which closes the record's handles.
}

void CRASH_STDCALL ClientRecord::OnClientProcessExit(void* context, uint8_t) {
  auto* client = static_cast<ClientRecord*>(context);
  client->owner->RemoveExitedClient(*client);
}

}  // namespace crash
