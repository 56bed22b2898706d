// The process the minidump benchmark dumps: 64 threads and 256 MiB of heap
// that has really been written. Prints "READY <pid>" and waits until its stdin
// closes.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kThreads = 64 };
static const size_t kHeapBytes = (size_t)256 << 20;

static void* Waiter(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

int main(void) {
  char* heap = malloc(kHeapBytes);
  if (!heap) return 1;
  for (size_t i = 0; i < kHeapBytes; i += 64) heap[i] = (char)(i * 31 + 7);
  for (int i = 0; i < kThreads; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, Waiter, NULL) != 0) return 2;
  }
  printf("READY %d\n", (int)getpid());
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return heap[12345] == 42;
}
