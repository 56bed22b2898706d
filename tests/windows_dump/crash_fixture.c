/* A Windows program whose crash is dumped the way the server dumps a client:
 * a parent process writes the dump of its faulting child by handle, with
 * dbghelp's MiniDumpWriteDump.
 *
 * Usage:
 *   crash_fixture dump OUT.dmp [full]
 *       starts itself as "crash", waits until the child's unhandled-exception
 *       filter reports, writes OUT.dmp (with all memory when "full"), lets the
 *       child end and prints one line:
 *       "DUMPED pid=.. tid=.. exit=0x.. function=0x.. waiter=.."
 *       where function is the address of crash_in_named_function and waiter
 *       the id of a second thread that only waits.
 *   crash PIPE EVENT
 *       the child: a waiting thread, then a write to kFaultAddress in
 *       crash_in_named_function; its filter writes
 *       "tid pointers function waiter\n" to the inherited pipe PIPE and waits
 *       for the inherited event EVENT before the process ends.
 *
 * dbghelp.dll is loaded at run time, as the server does, so the program imports
 * only what every Windows has. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
/* After windows.h. */
#include <dbghelp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define kFaultAddress ((uintptr_t)0x40)
#define kWaitMs 60000

void crash_in_named_function(void);

static HANDLE g_reportPipe;
static HANDLE g_doneEvent;
static DWORD g_waiterId;

static DWORD WINAPI waiter(LPVOID unused) {
  (void)unused;
  Sleep(INFINITE);
  return 0;
}

static LONG WINAPI report_crash(EXCEPTION_POINTERS* pointers) {
  char line[160];
  DWORD written = 0;
  int n = snprintf(line, sizeof line, "%lu %llx %llx %lu\n", GetCurrentThreadId(),
                   (unsigned long long)(uintptr_t)pointers, (unsigned long long)(uintptr_t)&crash_in_named_function,
                   g_waiterId);
  WriteFile(g_reportPipe, line, (DWORD)n, &written, NULL);
  WaitForSingleObject(g_doneEvent, kWaitMs);
  return EXCEPTION_EXECUTE_HANDLER;
}

__declspec(noinline) void crash_in_named_function(void) {
  *(volatile int*)kFaultAddress = 42;
}

static int child(const char* pipe, const char* event) {
  g_reportPipe = (HANDLE)(uintptr_t)strtoull(pipe, NULL, 16);
  g_doneEvent = (HANDLE)(uintptr_t)strtoull(event, NULL, 16);
  HANDLE thread = CreateThread(NULL, 0, waiter, NULL, 0, &g_waiterId);
  if (!thread) return 3;
  SetUnhandledExceptionFilter(report_crash);
  crash_in_named_function();
  return 4;
}

static int fail(const char* what) {
  fprintf(stderr, "crash_fixture: %s (error %lu)\n", what, GetLastError());
  return 1;
}

typedef BOOL(WINAPI* WriteDumpFn)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                  PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

static int parent(const char* out, int full) {
  HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
  WriteDumpFn writeDump = dbghelp ? (WriteDumpFn)(void*)GetProcAddress(dbghelp, "MiniDumpWriteDump") : NULL;
  if (!writeDump) return fail("no MiniDumpWriteDump");

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return fail("CreatePipe");
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE done = CreateEventW(&inherit, TRUE, FALSE, NULL);
  if (!done) return fail("CreateEventW");

  wchar_t self[MAX_PATH];
  if (!GetModuleFileNameW(NULL, self, MAX_PATH)) return fail("GetModuleFileNameW");
  wchar_t command[MAX_PATH + 64];
  _snwprintf(command, sizeof command / sizeof command[0], L"\"%ls\" crash %llx %llx", self,
             (unsigned long long)(uintptr_t)writeEnd, (unsigned long long)(uintptr_t)done);
  command[sizeof command / sizeof command[0] - 1] = 0;
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(self, command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    return fail("CreateProcessW");
  }
  CloseHandle(writeEnd);

  char line[160];
  DWORD got = 0, total = 0;
  while (total + 1 < sizeof line && ReadFile(readEnd, line + total, sizeof line - 1 - total, &got, NULL) && got) {
    total += got;
    if (memchr(line, '\n', total)) break;
  }
  line[total] = 0;
  unsigned long tid = 0, waiterId = 0;
  unsigned long long pointers = 0, function = 0;
  if (sscanf(line, "%lu %llx %llx %lu", &tid, &pointers, &function, &waiterId) != 4) {
    TerminateProcess(process.hProcess, 1);
    return fail("the child reported no crash");
  }

  wchar_t outW[MAX_PATH];
  if (!MultiByteToWideChar(CP_UTF8, 0, out, -1, outW, MAX_PATH)) return fail("output path");
  HANDLE file = CreateFileW(outW, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
  MINIDUMP_EXCEPTION_INFORMATION exception = {tid, (PEXCEPTION_POINTERS)(uintptr_t)pointers, TRUE};
  MINIDUMP_TYPE type = full ? (MINIDUMP_TYPE)(MiniDumpWithFullMemory | MiniDumpWithHandleData) : MiniDumpNormal;
  BOOL written = writeDump(process.hProcess, process.dwProcessId, file, type, &exception, NULL, NULL);
  DWORD writeError = GetLastError();
  CloseHandle(file);
  SetEvent(done);
  WaitForSingleObject(process.hProcess, kWaitMs);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  if (!written) {
    SetLastError(writeError);
    return fail("MiniDumpWriteDump");
  }
  printf("DUMPED pid=%lu tid=%lu exit=0x%lx function=0x%llx waiter=%lu\n", process.dwProcessId, tid, exitCode,
         function, waiterId);
  fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "crash") == 0) return child(argv[2], argv[3]);
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "dump") == 0) {
    return parent(argv[2], argc == 4 && strcmp(argv[3], "full") == 0);
  }
  fprintf(stderr, "usage: crash_fixture dump OUT.dmp [full]\n");
  return 2;
}
