/* A stand-in for dbghelp.dll: loaded, it leaves the file "stand-in-loaded"
   beside itself; its dump writer writes nothing. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  while (length > 0 && path[length - 1] != L'\\' && path[length - 1] != L'/') --length;
  lstrcpyW(path + length, L"stand-in-loaded");
  HANDLE mark = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, DWORD type,
                                                    void* exception, void* userStreams, void* callback) {
  (void)process; (void)processId; (void)file; (void)type; (void)exception; (void)userStreams; (void)callback;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
