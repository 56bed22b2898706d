/* A stand-in for a system DLL (dbghelp.dll, crypt32.dll, winhttp.dll...),
   planted beside a program under that DLL's name: loaded, it adds its own file
   name as a line of the file "stand-in-loaded" beside itself. As dbghelp.dll
   its dump writer writes nothing; as any other it lacks every function the
   program would look for. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  DWORD folder = length;
  while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/') --folder;
  char name[MAX_PATH + 2];
  int nameLength = WideCharToMultiByte(CP_UTF8, 0, path + folder, (int)(length - folder), name, MAX_PATH, NULL, NULL);
  if (nameLength < 0) nameLength = 0;
  name[nameLength++] = '\n';
  lstrcpyW(path + folder, L"stand-in-loaded");
  HANDLE mark = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
  if (mark != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(mark, name, (DWORD)nameLength, &written, NULL);
    CloseHandle(mark);
  }
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, DWORD type,
                                                    void* exception, void* userStreams, void* callback) {
  (void)process; (void)processId; (void)file; (void)type; (void)exception; (void)userStreams; (void)callback;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
