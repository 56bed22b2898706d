// Closes an Os handle when the scope ends, so every path out of a report step
// closes it exactly once.
#pragma once

#include "platform/os.h"

namespace crash {

class HandleCloser {
 public:
  HandleCloser(Os& os, Handle handle) : os_(os), handle_(handle) {}
  ~HandleCloser() { os_.CloseHandle(handle_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  Os& os_;
  Handle handle_;
};

}  // namespace crash
