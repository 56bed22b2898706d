// The names of the server's named objects (its pipe, its single-instance
// mutex, the readiness event), shared by the server and the client library.
// They are per user and per logon session: on Windows a pipe name is
// machine-wide and an object name session-wide, so without the user's SID
// and the logon session's id in them, the first user to start a server would
// own the names for every other user and session. On Linux the names are
// files in the user's own 0700 directory (platform/linux/names), which keeps
// them apart already: the base names are returned unchanged.
#pragma once

#include <string>
#include <string_view>

namespace crash::pipe_names {

inline constexpr char16_t kPipeBase[] = u"\\\\.\\pipe\\crashdump\\crash_handler_server";
inline constexpr char16_t kInstanceMutexBase[] = u"{5676532A-6F70-460D-A1F0-81D6E68F046A}";
inline constexpr char16_t kReadyEventBase[] = u"out_of_process_init_success";

// The running user's and logon session's form of a pipe name: on Windows
// "<base>.<user SID>.<logon session id in hex>". Empty when the process's
// token cannot be read (the caller then fails: it never falls back to a
// shared name).
std::u16string SessionPipeName(std::u16string_view base = kPipeBase);

// The same for a mutex or an event: on Windows
// "Local\<base>.<user SID>.<logon session id in hex>", in the session's own
// namespace.
std::u16string SessionObjectName(std::u16string_view base);

}  // namespace crash::pipe_names
