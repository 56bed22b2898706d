#include "platform/standard_output.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/win32/windows_sdk.h"

namespace crash::standard_output {

// Windows raises no signal for a reader that has gone: the write fails.
void SurviveGoneReader() {}

int Duplicate() {
  std::fflush(stdout);
  const int output = ::_dup(1);
  // The duplicate belongs to the writer alone; a child never inherits it.
  if (output >= 0) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(output)), HANDLE_FLAG_INHERIT, 0);
  }
  return output;
}

bool WriteAll(int output, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const size_t chunk = size - done > 0x10000 ? 0x10000 : size - done;
    const int n = ::_write(output, data + done, static_cast<unsigned>(chunk));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The stdout stream's descriptor becomes the write end of a pipe of our own;
// a thread reads it and hands the text to `sink`, so a reader of the real
// output that is slow or gone never holds up whoever prints.
void RouteStdoutTo(Sink sink, void* context) {
  std::fflush(stdout);
  int ends[2];
  if (::_pipe(ends, 4096, _O_BINARY | _O_NOINHERIT) != 0) return;
  if (::_dup2(ends[1], 1) != 0) {
    ::_close(ends[0]);
    ::_close(ends[1]);
    return;
  }
  ::_close(ends[1]);
  // This C runtime buffers a line-buffered stream fully: unbuffered, each
  // print reaches the reader at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int readEnd = ends[0];
  try {
    std::thread([readEnd, sink, context] {
      char buffer[1024];
      for (;;) {
        const int n = ::_read(readEnd, buffer, sizeof buffer);
        if (n <= 0) return;
        sink(context, buffer, static_cast<size_t>(n));
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the reader the pipe fills and printing would block: give the
    // stream a descriptor that discards instead.
    ::_close(readEnd);
    std::freopen("NUL", "w", stdout);
  }
}

}  // namespace crash::standard_output
