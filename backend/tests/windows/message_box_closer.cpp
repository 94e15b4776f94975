// Waits for a message box titled by the first argument (up to 30 s), prints its text (and whether lumen.exe's
// main window is on screen) and presses its OK button: how the end-to-end tests read what lumen.exe told the
// student when it could not start. Exits 1 if no message box appears.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
  const wchar_t* title;
  HWND found;
};

BOOL CALLBACK look(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  wchar_t class_name[16] = {}, title[128] = {};
  GetClassNameW(window, class_name, 16);
  GetWindowTextW(window, title, 128);
  if (std::wstring(class_name) == L"#32770" && std::wstring(title) == search->title &&
      IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wchar_t title[128] = {};
  MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, title, 128);
  Search search{title, nullptr};
  for (int i = 0; i < 600 && search.found == nullptr; ++i) {
    EnumWindows(look, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) Sleep(50);
  }
  if (search.found == nullptr) return 1;
  // The message box's text is its static control (id 0xFFFF).
  wchar_t text[2048] = {};
  GetDlgItemTextW(search.found, 0xFFFF, text, 2048);
  char utf8[8192] = {};
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("%s\n", utf8);
  // Whether the program left its main window on screen behind the message.
  HWND main_window = FindWindowW(L"LumenMain", nullptr);
  if (main_window != nullptr && IsWindowVisible(main_window)) std::printf("main window visible\n");
  std::fflush(stdout);
  PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}
