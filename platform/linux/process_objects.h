// Process handles of the Linux implementation, and the descriptors waiting to
// travel to a client with the next message on its pipe connection.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/linux/handles.h"

namespace crash::linux_impl {

// A process, watched through a pidfd that becomes readable when it ends.
class ProcessObject : public HandleObject {
 public:
  ProcessObject(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  int WaitDescriptor() const override { return pidfd_.get(); }
  pid_t pid() const { return pid_; }
  bool HasEnded() const { return PollReadable(pidfd_.get(), 0) == 1; }

 private:
  pid_t pid_;
  Fd pidfd_;
};

// Descriptors duplicated "into" a client process. On Linux they cannot be
// placed into another process directly: they wait here and travel as
// SCM_RIGHTS with the next message written on that client's pipe connection.
// A handle value in the client is the descriptor's position (from 1).
DWORD AddOutgoingDescriptor(pid_t client, Fd descriptor);
bool CloseOutgoingDescriptor(pid_t client, DWORD position);
std::vector<Fd> TakeOutgoingDescriptors(pid_t client);
void DropOutgoingDescriptors(pid_t client);

}  // namespace crash::linux_impl
