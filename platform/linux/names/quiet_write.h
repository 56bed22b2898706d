// A write to a pipe or FIFO whose reader may have gone, without SIGPIPE: the
// signal is blocked on the calling thread for the write and a SIGPIPE the
// write raised is taken back, so the caller sees EPIPE and nothing else. The
// process's signal dispositions are left alone (they belong to the
// application). Async-signal-safe: usable from a crash handler.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace crash::names {

ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size);

}  // namespace crash::names
