#include "context/crash_context.h"

#include <string>

namespace crash {

CrashContext CollectCrashContext(Os& os, const RegisteredClient& client) {
  CrashContext context;
  context.hasVersionEntry = client.hasVersionEntry != 0;
  try {
    ReadClientUserInfo(os, client, context);
  } catch (...) {
    // Whatever was read before the failure stays; the number tells what the
    // system said last.
    const DWORD error = os.GetLastError();
    context.text += "\n Waring: get user inof out of process failed! error code:";
    context.text += std::to_string(error);
  }
  GetCrashMemoryInfo(os, context.text, client.clientProcess);
  try {
    CollectSystemDiskInfo(os, context.text);
  } catch (...) {
    // The dump must still be written: the disk section ends where it stands,
    // marked the way the memory section marks its own failure.
    context.text += "CollectSystemDiskInfo error \n";
  }
  return context;
}

}  // namespace crash
