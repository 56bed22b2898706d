// Where the named objects of one user live on Linux: a directory that nobody
// else can write, so no other user can take, block or imitate a name. Shared by
// the server's platform layer and the client library (plain libc, no handles).
//
//   $XDG_RUNTIME_DIR/crashdump   when XDG_RUNTIME_DIR is a directory of ours with mode 0700
//   /tmp/crashdump-<uid>         otherwise
//
// The directory is created with mode 0700 when missing; when it exists it must
// be a real directory (no symbolic link) owned by us with no group or other
// permissions, else it is refused.
#pragma once

#include <string>
#include <string_view>

namespace crash::names {

// The directory's path (created when missing), or "" with the reason in `error`.
std::string PrepareUserDirectory(std::string* error);

// The file name of a named object inside the directory: the pipe
// "\\.\pipe\crashdump\NAME" is the socket file NAME; "" for a name that cannot
// be a single file name (empty, ".", "..", or holding a '/', a '\' or a NUL).
std::string PipeFileName(std::string_view pipeName);
std::string ObjectFileName(std::string_view objectName);

// The lock file of the named mutex NAME.
inline std::string MutexFileName(std::string_view mutexName) {
  const std::string name = ObjectFileName(mutexName);
  return name.empty() ? name : name + ".lock";
}

}  // namespace crash::names
