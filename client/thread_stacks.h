// Every thread's alternate signal stack (Linux): what the crash handler needs
// to run on a thread whose own stack has overflowed. See thread_stacks.cpp for
// how each thread gets one and when it is freed.
#pragma once

#include <string>

namespace crash::client {

// Gives the calling thread an alternate signal stack of ours, unless it has
// one (its own is kept). False with the reason when none could be made.
bool PrepareCallingThread(std::string* error);

// From now on every thread made through pthread_create prepares itself as it
// starts; every other thread that exists now is asked (by a signal) to prepare
// itself, and is waited for at most `waitMs`. Best effort: a thread that
// blocks the signal, or does not answer in time, keeps what it has.
void PrepareEveryThread(int waitMs);

}  // namespace crash::client
