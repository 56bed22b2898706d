// The process the minidump benchmark dumps. By default 64 threads and 256 MiB
// of heap that has really been written:
//   minidump_bench_target [THREADS [TOUCHED_MIB [RESERVED_MIB]]]
// With RESERVED_MIB, a readable and writable reservation of that size of which
// only the first TOUCHED_MIB are written. Prints "READY <pid>" and waits until
// its stdin closes.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void* Waiter(void* arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

int main(int argc, char** argv) {
  const int threads = argc > 1 ? atoi(argv[1]) : 64;
  const size_t touched = (size_t)(argc > 2 ? atol(argv[2]) : 256) << 20;
  const size_t reserved = (size_t)(argc > 3 ? atol(argv[3]) : 0) << 20;
  char* heap = NULL;
  if (reserved > 0) {
    heap = mmap(NULL, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (heap == MAP_FAILED) return 1;
  } else {
    heap = malloc(touched ? touched : 1);
    if (!heap) return 1;
  }
  for (size_t i = 0; i < touched; i += 64) heap[i] = (char)(i * 31 + 7);
  // Small stacks when there are many, so that thousands of threads fit.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (threads > 256) pthread_attr_setstacksize(&attr, 256 << 10);
  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, Waiter, NULL) != 0) return 2;
  }
  printf("READY %d\n", (int)getpid());
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return heap[touched / 2] == 42;
}
