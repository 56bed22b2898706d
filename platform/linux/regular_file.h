// Opening a path that must be a regular file: the report job opens paths that a
// client names, and a FIFO, a device or a directory there must neither block the
// job nor be read as if it were a file.
#pragma once

#include <sys/types.h>

namespace crash::linux_impl {

// The file's mode when this open creates it: dumps, context files, archives and
// report logs hold the client's memory or its report text, so only the owner
// may read them.
constexpr mode_t kCreatedFileMode = 0600;

// open(2) with `flags` (close-on-exec added) that never blocks and succeeds only
// for a regular file. Anything else that exists is refused without being opened
// (errno EISDIR for a directory, EACCES otherwise). Returns the descriptor, in
// blocking mode, or -1 with errno set.
int OpenRegularFile(const char* path, int flags);

}  // namespace crash::linux_impl
