// lumen.exe itself: the icon and the manifest it carries, and arguments that reach it intact through the
// UTF-16 command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/child_process.h"
#include "platform/windows/error.h"

namespace lumen {
namespace {

std::filesystem::path program() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // backend/tests/windows/<test>.exe → backend/lumen.exe
  return std::filesystem::path(self).parent_path().parent_path().parent_path() / L"lumen.exe";
}

TEST(WindowsProgramTest, TheIconHoldsADrawnImageForEachSizeTheShellAsksFor) {
  HMODULE module =
      LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << platform::windows::system_message(GetLastError());
  for (const int size : {16, 24, 32, 48, 256}) {
    SCOPED_TRACE(size);
    HICON icon = static_cast<HICON>(LoadImageW(module, L"LUMEN", IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << platform::windows::system_message(GetLastError());
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP colour{};
    ASSERT_NE(info.hbmColor, nullptr);
    ASSERT_NE(GetObjectW(info.hbmColor, sizeof colour, &colour), 0);
    EXPECT_EQ(colour.bmWidth, size);
    EXPECT_EQ(colour.bmHeight, size);
    // A 32-bit image with its own alpha channel, not a blank or a stand-in.
    EXPECT_EQ(colour.bmBitsPixel, 32);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  FreeLibrary(module);
}

// What Windows reads before the program runs. A manifest it cannot parse stops lumen.exe from starting at
// all, so the test has the system build an activation context from it, as the loader does.
TEST(WindowsProgramTest, TheManifestIsReadByTheSystemAndDeclaresWhatTheProgramNeeds) {
  const std::wstring path = program().wstring();
  ACTCTXW context{};
  context.cbSize = sizeof context;
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = path.c_str();
  context.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE activation = CreateActCtxW(&context);
  ASSERT_NE(activation, INVALID_HANDLE_VALUE) << platform::windows::system_message(GetLastError());
  ReleaseActCtx(activation);

  HMODULE module =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << platform::windows::system_message(GetLastError());
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << platform::windows::system_message(GetLastError());
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module, found))),
                             SizeofResource(module, found));
  FreeLibrary(module);
  for (const char* wanted : {
           R"(level="asInvoker")",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
           ">PerMonitorV2, PerMonitor</dpiAwareness>",
           ">true/pm</dpiAware>",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
       }) {
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted;
  }
}

std::string read_all(platform::ChildProcess& child) {
  std::string out;
  char buffer[512];
  for (;;) {
    auto got = child.read_stdout(buffer, sizeof buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

TEST(WindowsProgramTest, ADataFolderNamedOutsideTheAnsiCodePageIsUsedAsTyped) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  // Latin, a symbol, Japanese and a character outside the Basic Multilingual Plane (a surrogate pair).
  const std::wstring name =
      L"L\u00fcmen \u2713 \u30c7\u30fc\u30bf \U0001F600 " + std::to_wstring(GetCurrentProcessId());
  const std::filesystem::path folder = std::filesystem::path(temp) / name;
  std::filesystem::remove_all(folder);

  auto launcher = platform::make_system_process_launcher();
  auto child = launcher->start(
      platform::windows::narrow(program().wstring()),
      {"--headless", "--data-dir", platform::windows::narrow(folder.wstring()), "--keys", "memory"});
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE((*child)->write_stdin_and_close(
      R"({"id":1,"cmd":"save_state","args":{"state":{"version":1,"current":"a","conversations":[{"id":"a"}]}}})"
      "\n"));
  const std::string out = read_all(**child);
  (*child)->wait();
  EXPECT_EQ(out, "{\"id\":1,\"ok\":null}\n");
  auto exit = (*child)->try_exit_code();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, std::optional<int>(0));

  std::ifstream saved(folder / L"state.json", std::ios::binary);
  ASSERT_TRUE(saved.good()) << "state.json is not in the folder named on the command line";
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_EQ(text.str(), R"({"conversations":[{"id":"a"}],"current":"a","version":1})");
  saved.close();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumen
