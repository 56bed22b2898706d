#include "pipe_server/client_record.h"

#include <atomic>
#include <utility>

#include "protocol/client_memory.h"

namespace crash {
namespace {

uint64_t NextSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

ClientRecord::ClientRecord(CrashPipeServer* owner_, Os& os_, const PipeMessage& message)
    : RegisteredClient(message),
      owner(owner_),
      os(os_),
      serial(NextSerial()) {}

bool ClientRecord::OpenClient() {
  // Exactly what the dump (memory, threads, handles), the copies of the
  // reply's handles into the client and the wait for its end need: an
  // application that hardens its process's access list still grants these
  // to its own user, where it would refuse everything (GENERIC_ALL).
  clientProcess = os.OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE,
                                 processId);
  if (!clientProcess) return false;
  // Auto-reset: each time the client sets it is one request, taken by the
  // wait that starts it; a request made while another runs stays set.
  requestEvent = os.CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!requestEvent) return false;
  doneEvent = os.CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return doneEvent != nullptr;
}

bool ClientRecord::ReadCustomInfo() {
  // The count never changes: a block above the limit is refused on every request.
  if (customInfoCount > kMaxCustomInfoCount) return false;
  if (!customInfo) {
    customInfo = std::make_unique<CustomInfoEntry[]>(customInfoCount);  // zeroed: names and values empty
  }
  const SIZE_T size = static_cast<SIZE_T>(customInfoCount) * sizeof(CustomInfoEntry);
  SIZE_T copied = 0;
  if (!os.ReadProcessMemory(clientProcess, ClientAddress(customInfoAddr), customInfo.get(), size, &copied)) {
    return false;
  }
  return copied == size;
}

void ClientRecord::EndRequests() {
  requestsEnded = true;
  if (Handle wait = std::exchange(requestWait, nullptr)) os.UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
}

ClientRecord::~ClientRecord() {
  EndRequests();
  if (exitWait) os.UnregisterWaitEx(exitWait, INVALID_HANDLE_VALUE);
  for (Handle h : {clientProcess, requestEvent, doneEvent}) {
    if (h) os.CloseHandle(h);
  }
}

}  // namespace crash
