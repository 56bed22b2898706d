// The crash-context text of a dump request: the client's custom dump items and
// script-runtime information read out of its memory, then the memory and disk
// figures of the machine.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/os.h"
#include "protocol/registered_client.h"

namespace crash {

// Bounds on the sizes a client hands us. The layout itself sets none, and a
// hostile or broken client must not make the server allocate without bound or
// wrap a size computation. A size above its bound is reported like a bad read
// of the step that learned it, followed by kRefusedSizeErrorCode.
constexpr uint32_t kMaxCustomItemCount = 4096;                // N
constexpr uint64_t kMaxCustomValueBytes = 16u * 1024 * 1024;  // T, the sum of the value lengths
constexpr uint32_t kMaxPythonInfoBytes = 16u * 1024 * 1024;   // L

// The number written after a read that succeeded but delivered fewer bytes
// than asked (no error code exists for it): the code Windows itself gives for
// a read that stopped part-way.
constexpr DWORD kShortReadErrorCode = ERROR_PARTIAL_COPY;
// The number written after a client-given size above its bound.
constexpr DWORD kRefusedSizeErrorCode = ERROR_NOT_ENOUGH_MEMORY;

// What one dump request learned of the client's crash context.
struct CrashContext {
  std::string text;                           // the whole context text of this request
  std::map<std::string, std::string> items;   // the custom items read this time
  bool hasVersionEntry = false;               // a "version" entry was seen, now or before
};

// The crash context of one dump request; called once per request before the
// dump is written. Never throws.
CrashContext CollectCrashContext(Os& os, const RegisteredClient& client);

// Reads the custom dump items (only once a "version" entry has been seen in the
// custom information block, now or by an earlier request) and the
// script-runtime text into `context`: its text afresh, its items added to.
// May throw (an allocation that fails); what was read before stays.
void ReadClientUserInfo(Os& os, const RegisteredClient& client, CrashContext& context);

// The custom dump items as the client holds them now, read apart from any
// dump request: nothing of `client` changes (a request may be reading it at
// the same time). Empty until the client has a "version" entry in its custom
// information. May throw (an allocation that fails).
std::map<std::string, std::string> ReadCurrentCustomItems(Os& os, const RegisteredClient& client);

// Appends the memory section for `process` (the server's own process when
// null). Never throws: an exception ends the section with a note.
void GetCrashMemoryInfo(Os& os, std::string& text, Handle process);
// The body of GetCrashMemoryInfo; may throw.
void CollectSystemMemoryInfo(Os& os, std::string& text, Handle process);

// Appends the disk section: one line per drive.
void CollectSystemDiskInfo(Os& os, std::string& text);

// The name written for a GetDriveTypeW result.
const char* DriveTypeName(UINT driveType);

}  // namespace crash
