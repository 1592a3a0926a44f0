/* A stand-in for the system's URL handler in the Windows tests of the
 * installer: appends "<its own path> | <its command line>" as one UTF-8 line
 * to the file named by ORVANE_BROWSER_PROBE_LOG, and exits. Placed both
 * where the real rundll32.exe lives and beside the installer, it tells which
 * one the installer started. */
#include <windows.h>

static int append(HANDLE file, const wchar_t* text) {
  char utf8[8192];
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  DWORD written = 0;
  return n > 1 && WriteFile(file, utf8, (DWORD)(n - 1), &written, NULL);
}

int main(void) {
  wchar_t self[MAX_PATH];
  wchar_t log[MAX_PATH];
  if (GetModuleFileNameW(NULL, self, MAX_PATH) == 0) return 1;
  if (GetEnvironmentVariableW(L"ORVANE_BROWSER_PROBE_LOG", log, MAX_PATH) == 0) return 1;
  HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const int ok = append(file, self) && append(file, L" | ") && append(file, GetCommandLineW()) &&
                 append(file, L"\n");
  CloseHandle(file);
  return ok ? 0 : 1;
}
