// The files of the named objects, as an independent client finds them: the
// per-user directory (see docs/client-protocol.md) and a name's file in it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "platform/linux/names/user_directory.h"

namespace crash::testing {

// The per-user directory ("" when refused).
inline std::string UserDirectory() { return names::PrepareUserDirectory(nullptr); }

// The socket address of a pipe name; an empty path when it cannot be one.
inline sockaddr_un PipeAddress(const std::string& pipeName) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = UserDirectory() + "/" + names::PipeFileName(pipeName);
  if (path.size() + 1 <= sizeof address.sun_path) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace crash::testing
