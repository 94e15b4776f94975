// Stands in for Windows PowerShell in the end-to-end native case (installed over Wine's stub in the test
// prefix): records what Lumen started it with (its command line, its standard input, its parent's process id)
// in the file LUMEN_POWERSHELL_RECORD names, then answers a copy and never answers a dictation, like one that
// is still listening.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace {

DWORD parent_id() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

int main() {
  std::string input;
  char buffer[4096];
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) input.append(buffer, got);

  wchar_t record[MAX_PATH];
  if (GetEnvironmentVariableW(L"LUMEN_POWERSHELL_RECORD", record, MAX_PATH) == 0) return 3;
  const std::wstring line = GetCommandLineW();
  if (FILE* out = _wfopen(record, L"wb")) {
    std::fprintf(out, "%lu\n%lu\n", GetCurrentProcessId(), parent_id());
    // The command line is ASCII: the program's path and Base64.
    for (wchar_t c : line) std::fputc(static_cast<char>(c), out);
    std::fputc('\n', out);
    std::fwrite(input.data(), 1, input.size(), out);
    std::fclose(out);
  }
  if (input.find("\"action\":\"dictate\"") != std::string::npos) {
    for (;;) Sleep(1000);
  }
  const char reply[] = "{\"status\":\"Copied\"}";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), reply, sizeof reply - 1, &written, nullptr);
  return 0;
}
