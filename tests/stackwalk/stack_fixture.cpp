// An optimised application (built with -O2 -fomit-frame-pointer, so only
// call-frame information unwinds it) that registers with the server and then
// crashes the way its mode says, for the stack walker's tests to read its dump.
//
//   stack_fixture SERVER MODE
//   MODE  three-deep  a null write three calls below main
//         qsort       a null write in a comparison function qsort calls
//         overflow    endless recursion until the stack ends
//         worker      the three-deep crash on a second thread
//
// The functions are kept whole and apart (noipa): neither inlined nor cloned,
// so each call is a frame of its own with its own name.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/crash_client.h"

extern "C" {

int* volatile nowhere = nullptr;
volatile int keepRecursing = 1;

__attribute__((noipa)) void crash_level_three(int value) { *nowhere = value; }

__attribute__((noipa)) int crash_level_two(int value) {
  crash_level_three(value + 1);
  return value;  // after the call: not a tail call
}

__attribute__((noipa)) int crash_level_one(int value) { return crash_level_two(value * 2) + 1; }

__attribute__((noipa)) int compare_and_crash(const void* a, const void* b) {
  const int left = *static_cast<const int*>(a), right = *static_cast<const int*>(b);
  if (left == 3 || right == 3) *nowhere = left;
  return (left > right) - (left < right);
}

__attribute__((noipa)) int sort_with_a_crashing_comparison(int seed) {
  int values[] = {5, seed, 1, 4, 2, 9, 7};
  std::qsort(values, sizeof values / sizeof values[0], sizeof values[0], compare_and_crash);
  return values[0];
}

__attribute__((noipa)) int recurse_until_the_stack_ends(volatile char* previous) {
  volatile char frame[256];
  frame[0] = previous ? previous[0] : 1;
  if (!keepRecursing) return frame[0];
  return recurse_until_the_stack_ends(frame) + frame[1];
}

__attribute__((noipa)) void* worker_thread_main(void* argument) {
  const int value = crash_level_one(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
  return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  crash::client::Options options;
  options.serverPath = argv[1];
  std::string error;
  if (!crash::client::Start(options, &error)) {
    std::printf("error: %s\n", error.c_str());
    return 1;
  }
  std::printf("registered %d\n", static_cast<int>(crash::client::ServerProcessId()));
  std::fflush(stdout);
  const std::string mode = argv[2];
  if (mode == "three-deep") return crash_level_one(argc);
  if (mode == "qsort") return sort_with_a_crashing_comparison(argc);
  if (mode == "overflow") return recurse_until_the_stack_ends(nullptr);
  if (mode == "worker") {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, worker_thread_main, reinterpret_cast<void*>(intptr_t{argc})) != 0) return 3;
    pthread_join(thread, nullptr);
    return 0;
  }
  return 2;
}
