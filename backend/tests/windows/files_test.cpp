// The Win32 file path: UTF-8 ↔ UTF-16 path conversion, the file primitives with non-ASCII names, the roaming
// data folder, and the command-line quoting of the link launcher.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <filesystem>
#include <string>
#include <vector>

#include "platform/crash_dumps.h"
#include "platform/data_folder.h"
#include "platform/file_io.h"
#include "platform/windows/command_line.h"
#include "platform/windows/error.h"
#include "test_support.h"

namespace lumen {
namespace {

using platform::path_from_utf8;
using platform::path_to_utf8;

TEST(WindowsPathTest, Utf8NamesBecomeTheRightUtf16AndBack) {
  const struct {
    const char* utf8;
    const wchar_t* wide;
  } cases[] = {
      {"notes.txt", L"notes.txt"},
      {"\xC3\x9C"
       "bung \xE2\x80\x93 \xE6\x95\xB0\xE5\xAD\xA6.pdf",
       L"\u00DCbung \u2013 \u6570\u5B66.pdf"},
      {"C:\\Users\\J\xC3\xB6rg\\\xF0\x9F\x98\x80.png", L"C:\\Users\\J\u00F6rg\\\U0001F600.png"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = path_from_utf8(c.utf8);
    EXPECT_EQ(path.native(), std::wstring(c.wide)) << c.utf8;
    EXPECT_EQ(path_to_utf8(path), c.utf8);
  }
}

TEST(WindowsPathTest, FilePrimitivesKeepNonAsciiNamesAndReportThemInUtf8) {
  const testing::TempFolder folder;
  const std::string name = "Aufgabe \xC3\xA4\xC3\xB6\xC3\xBC \xE6\x95\xB0\xE5\xAD\xA6";
  const auto file = folder / path_from_utf8(name + ".txt");
  ASSERT_TRUE(platform::write_file_durably(file, "Hallo").has_value());

  // The name on disk is the exact UTF-16 name, not a code-page approximation.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder / L"Aufgabe*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  FindClose(search);
  EXPECT_EQ(std::wstring(found.cFileName), L"Aufgabe \u00E4\u00F6\u00FC \u6570\u5B66.txt");

  std::string bytes;
  ASSERT_TRUE(platform::read_file(file, bytes).has_value());
  EXPECT_EQ(bytes, "Hallo");
  EXPECT_EQ(platform::file_size(file).value_or(0), 5u);

  const auto missing = folder / path_from_utf8("fehlt \xC3\xA4.txt");
  auto failure = platform::read_file(missing, bytes);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().rfind("Could not read fehlt \xC3\xA4.txt: ", 0), 0u) << failure.error();
  EXPECT_FALSE(platform::file_size(missing).has_value());
}

// A save's temporary file is always a fresh file of ours: a link planted under its name is replaced, never
// written through, and a stale file is not reused.
TEST(WindowsPathTest, TheTemporaryFileIsNeverWrittenThroughALink) {
  const testing::TempFolder folder;
  const auto victim = folder / L"victim.txt";
  testing::write_text(victim, "precious");
  const auto temp = folder / L"state.tmp";
  if (!CreateSymbolicLinkW(temp.c_str(), victim.c_str(), 0)) {
    GTEST_SKIP() << "symbolic links are not available here (error " << GetLastError() << ")";
  }
  ASSERT_TRUE(platform::write_file_durably(temp, "new state").has_value());
  EXPECT_EQ(testing::read_text(victim), "precious");
  EXPECT_EQ(GetFileAttributesW(temp.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(testing::read_text(temp), "new state");
}

// Importing reads only files on a disk: a pipe named like homework is refused at once instead of waiting.
TEST(WindowsPathTest, ImportRefusesAPipeAndReadsNoMoreThanTheLimit) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\lumen-homework-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE pipe =
      CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::string bytes;
  auto refused = platform::read_chosen_file(std::filesystem::path(pipe_name), 2'000'000, &bytes);
  CloseHandle(pipe);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().problem, platform::ChosenFileProblem::NotAFile);

  const testing::TempFolder folder;
  testing::write_text(folder / L"notes.txt", "12345");
  auto at_limit = platform::read_chosen_file(folder / L"notes.txt", 5, &bytes);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(bytes, "12345");
  auto over = platform::read_chosen_file(folder / L"notes.txt", 4, &bytes);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().problem, platform::ChosenFileProblem::TooLarge);
}

// From wer.dll, as the code under test declares it.
extern "C" HRESULT WINAPI WerRemoveExcludedApplication(PCWSTR exe_name, BOOL all_users);

// The keys live in this process's memory: Windows Error Reporting, which writes the dumps, is told to leave
// this program's crashes alone. Removing the exclusion succeeds once, so it was there.
TEST(WindowsCrashDumpsTest, TheProgramIsExcludedFromErrorReporting) {
  auto excluded = platform::keep_out_of_crash_dumps();
  ASSERT_TRUE(excluded.has_value()) << excluded.error();
  EXPECT_NE(GetErrorMode() & SEM_NOGPFAULTERRORBOX, 0u);
  EXPECT_TRUE(SUCCEEDED(WerRemoveExcludedApplication(L"windows_files_test.exe", FALSE)));
  EXPECT_FALSE(SUCCEEDED(WerRemoveExcludedApplication(L"windows_files_test.exe", FALSE)));
}

TEST(WindowsDataFolderTest, IsTheRoamingApplicationDataFolderUnderTheIdentifier) {
  PWSTR roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const std::filesystem::path expected = std::filesystem::path(roaming) / L"com.kestrow.lumen";
  CoTaskMemFree(roaming);
  auto folder = platform::default_data_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, expected);
}

// Whatever an argument holds, the child's parser (CommandLineToArgvW follows the C runtime's rules) must get
// it back unchanged and as one argument.
TEST(WindowsCommandLineTest, EveryArgumentArrivesUnchanged) {
  const std::vector<std::wstring> arguments = {
      L"url.dll,FileProtocolHandler",
      L"https://example.com/a%20b?q=%22x%22&r=100%",
      L"https://example.com/path with spaces/\"quoted\"",
      L"https://example.com/trailing\\",
      L"https://example.com/ends with backslash\\",
      L"back\\\\\"slash",
      L"",
      L"tab\there",
      L"\u00FC\U0001F600",
  };
  const std::wstring line =
      platform::windows::command_line(L"C:\\Windows\\system32\\rundll32.exe", arguments);
  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1) << std::string(line.begin(), line.end());
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Windows\\system32\\rundll32.exe");
  for (size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(std::wstring(parsed[i + 1]), arguments[i]) << i;
  LocalFree(parsed);
}

// rundll32 passes the rest of its command line to the handler as it stands, so a plain address must not gain
// quotes it would then open.
TEST(WindowsCommandLineTest, AddressesWithoutSpacesStayBare) {
  EXPECT_EQ(platform::windows::quote_argument(L"https://example.com/?q=%22a%22"),
            L"https://example.com/?q=%22a%22");
  EXPECT_EQ(platform::windows::quote_argument(L"https://example.com/a b"), L"\"https://example.com/a b\"");
  EXPECT_EQ(platform::windows::quote_argument(L"say \"hi\""), L"\"say \\\"hi\\\"\"");
}

}  // namespace
}  // namespace lumen

// Every failure sentence built from a system error carries its description. A call that failed without
// setting the last error must not read as a success ("Lumen could not start: Success"); a code the system
// cannot describe still names itself.
TEST(WindowsErrorTextTest, DescribesCodesAndNeverReadsAsSuccess) {
  struct Case {
    DWORD code;
    const char* text;
  };
  for (const Case& c : {Case{0, "Windows gave no reason"}, Case{ERROR_ACCESS_DENIED, "Access denied"},
                        Case{0x2000ABCD, "Windows error 536914893"}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(lumen::platform::windows::system_message(c.code), c.text);
  }
  EXPECT_EQ(lumen::platform::windows::windows_error("Its window could not be created", 0),
            "Its window could not be created: Windows gave no reason");
}
