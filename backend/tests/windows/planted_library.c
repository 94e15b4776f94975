// A library left beside lumen.exe under a name the program might load (wer.dll, WINHTTP.dll,
// WebView2Loader.dll). Loading it runs DllMain, which leaves "<its own path>.ran" behind for the test to find.
// It exports what the program would call from each, so a loader that takes it has nothing to refuse.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 8];
  const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  lstrcatW(path, L".ran");
  HANDLE mark = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  return TRUE;
}

#define PLANTED(name) \
  __declspec(dllexport) HRESULT WINAPI name(void) { return E_FAIL; }

PLANTED(WerAddExcludedApplication)
PLANTED(CreateCoreWebView2EnvironmentWithOptions)
PLANTED(WinHttpAddRequestHeaders)
PLANTED(WinHttpCloseHandle)
PLANTED(WinHttpConnect)
PLANTED(WinHttpCrackUrl)
PLANTED(WinHttpGetIEProxyConfigForCurrentUser)
PLANTED(WinHttpGetProxyForUrl)
PLANTED(WinHttpOpen)
PLANTED(WinHttpOpenRequest)
PLANTED(WinHttpQueryAuthSchemes)
PLANTED(WinHttpQueryDataAvailable)
PLANTED(WinHttpQueryHeaders)
PLANTED(WinHttpQueryOption)
PLANTED(WinHttpReadData)
PLANTED(WinHttpReceiveResponse)
PLANTED(WinHttpSendRequest)
PLANTED(WinHttpSetCredentials)
PLANTED(WinHttpSetOption)
PLANTED(WinHttpSetStatusCallback)
PLANTED(WinHttpSetTimeouts)
PLANTED(WinHttpWriteData)
