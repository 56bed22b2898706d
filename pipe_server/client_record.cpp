#include "pipe_server/client_record.h"

namespace crash {

ClientRecord::ClientRecord(CrashPipeServer* owner_, Os& os_, const PipeMessage& message)
    : owner(owner_),
      os(os_),
      processId(message.processId),
      dumpType(message.dumpType),
      exceptionInfoAddr(message.exceptionInfoAddr),
      assertionRecordAddr(message.assertionRecordAddr),
      customInfoAddr(message.customInfoAddr),
      customInfoCount(message.customInfoCount),
      threadIdAddr(message.threadIdAddr),
      pythonInfoAddr(message.pythonInfoAddr),
      pythonInfoLenAddr(message.pythonInfoLenAddr),
      itemValueListAddr(message.itemValueListAddr),
      itemKeyListPtrAddr(message.itemKeyListPtrAddr),
      itemValueLenAddr(message.itemValueLenAddr),
      itemCountAddr(message.itemCountAddr) {}

ClientRecord::~ClientRecord() {
  if (requestWait) os.UnregisterWaitEx(requestWait, INVALID_HANDLE_VALUE);
  if (exitWait) os.UnregisterWaitEx(exitWait, INVALID_HANDLE_VALUE);
  for (Handle h : {clientProcess, requestEvent, doneEvent}) {
    if (h) os.CloseHandle(h);
  }
}

}  // namespace crash
