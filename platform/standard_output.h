// The process's standard output as the server's line writer needs it: a
// private descriptor for it, a write that never ends the process, and the
// process's stdout stream routed to a function of ours. One implementation per
// system (platform/linux, platform/win32).
#pragma once

#include <cstddef>

namespace crash::standard_output {

// Receives what the process prints to its stdout stream.
using Sink = void (*)(void* context, const char* data, size_t size);

// A reader of the output that has gone makes a write fail instead of ending
// the process.
void SurviveGoneReader();

// A private duplicate of the inherited standard output (never inherited by
// children), or -1 when there is none. A descriptor that later takes number 1
// is never written through it.
int Duplicate();

// Writes all of `size` bytes to `output`, blocking while the reader is slow;
// false when the output failed (the reader has gone, the output was closed).
bool WriteAll(int output, const char* data, size_t size);

// From now on, what the process prints to its stdout stream goes to `sink`,
// line by line. Does nothing when it cannot be arranged.
void RouteStdoutTo(Sink sink, void* context);

}  // namespace crash::standard_output
