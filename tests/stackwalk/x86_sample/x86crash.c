/* A 32-bit Windows program that crashes with an access violation three calls
   below main and writes a minidump of itself from its unhandled-exception
   filter with dbghelp's MiniDumpWriteDump.
     x86crash.exe DUMP-PATH */
#include <windows.h>
#include <dbghelp.h>
#include <stdio.h>

static const char *dump_path = "x86crash.dmp";

static LONG WINAPI write_dump(EXCEPTION_POINTERS *pointers) {
  HANDLE file = CreateFileA(dump_path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return EXCEPTION_CONTINUE_SEARCH;
  MINIDUMP_EXCEPTION_INFORMATION info;
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = pointers;
  info.ClientPointers = FALSE;
  BOOL ok = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info, NULL, NULL);
  CloseHandle(file);
  fprintf(stderr, "x86crash: %s %s\n", ok ? "wrote" : "could not write", dump_path);
  return EXCEPTION_EXECUTE_HANDLER;
}

volatile int *volatile target = NULL;
volatile int sink;

__attribute__((noinline)) void store_value(int value) {
  *target = value; /* the access violation */
}

__attribute__((noinline)) int render_frame(int frame) {
  store_value(frame * 7);
  sink = frame;
  return frame + 1;
}

__attribute__((noinline)) int update_scene(int scene) {
  int total = render_frame(scene + 2);
  sink = total;
  return total * 3;
}

int main(int argc, char **argv) {
  if (argc > 1) dump_path = argv[1];
  SetUnhandledExceptionFilter(write_dump);
  printf("x86crash: crashing\n");
  fflush(stdout);
  return update_scene(argc);
}
