#include "context/crash_context.h"

#include <string>

namespace crash {

void CollectCrashContext(Os& os, ClientRecord& record) {
  try {
    ReadClientUserInfo(os, record, record.contextText, record.customItems);
  } catch (...) {
    // Whatever was read before the failure stays; the number tells what the
    // system said last.
    const DWORD error = os.GetLastError();
    record.contextText += "\n Waring: get user inof out of process failed! error code:";
    record.contextText += std::to_string(error);
  }
  GetCrashMemoryInfo(os, record.contextText, record.clientProcess);
  try {
    CollectSystemDiskInfo(os, record.contextText);
  } catch (...) {
    // The dump must still be written: the disk section ends where it stands,
    // marked the way the memory section marks its own failure.
    record.contextText += "CollectSystemDiskInfo error \n";
  }
}

}  // namespace crash
