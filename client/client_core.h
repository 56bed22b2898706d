// The part of the client that is the same on every system: the registration's
// state, the request slot that a RequestDump and a crash share, the answer
// owed to a request that timed out, and the crash serialisation. The
// backend's crash handler calls SendCrash.
#pragma once

#include <cstdint>

#include "client/crash_block.h"

namespace crash::client::core {

// Whether this process is the one that registered (a forked child inherits
// the registration but is not known to the server). Async-signal-safe.
bool RegisteredHere();

// Hands the calling thread's crash to the server and waits for its dump,
// within the done deadline: `fill` writes the exception into the block first.
// A second thread that crashes meanwhile waits for the first one's dump. Does
// nothing when not registered here. Async-signal-safe (as `fill` must be).
using FillCrash = void (*)(CrashBlock* block, const void* crash);
void SendCrash(FillCrash fill, const void* crash);

}  // namespace crash::client::core
