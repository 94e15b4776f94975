#include <gtest/gtest.h>

#include <regex>

#include "common/json.h"
#include "features/attachments.h"
#include "native/commands.h"
#include "test_support.h"

namespace lumen {
namespace {

class NativeCommands : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    native::script_runner().configure(launcher_.get(), {LUMEN_STANDIN, {"echo"}});
    native::script_runner().set_clipboard_backup(std::nullopt);
  }
  void use(std::vector<std::string> arguments) {
    native::script_runner().configure(launcher_.get(), {LUMEN_STANDIN, std::move(arguments)});
  }
  kernel::Reply call(std::string_view name, std::string_view args_json) {
    std::string text =
        R"({"id":1,"cmd":")" + std::string(name) + R"(","args":)" + std::string(args_json) + "}";
    auto parsed = kernel::parse_call(text);
    EXPECT_TRUE(parsed);
    std::promise<kernel::Reply> answer;
    backend->dispatch(std::move(*parsed),
                      [&](const kernel::Call&, kernel::Reply r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
  platform::fake::FakeWindow& window() { return static_cast<platform::fake::FakeWindow&>(*platform.window); }

  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_system_process_launcher();
};

TEST_F(NativeCommands, ScriptActionsPassTextTargetAndTheLastOutsideWindow) {
  backend->runtime().last_outside_window = 4242;
  EXPECT_EQ(*call("native_action", R"({"action":"paste","text":"Answer","target":{"hwnd":1,"value":"x"}})"),
            R"({"request":{"action":"paste","hwnd":4242,)" + testing::own_pid_member() +
                R"(,"target":{"hwnd":1,"value":"x"},"text":"Answer"}})");
  EXPECT_EQ(*call("native_action", R"({"action":"snapshot","text":""})"),
            R"({"request":{"action":"snapshot","hwnd":4242,)" + testing::own_pid_member() +
                R"(,"target":null,"text":""}})");
  for (const char* action : {"copy", "replace", "dictate", "microphone-settings", "writing-settings"}) {
    auto reply =
        call("native_action", R"({"action":")" + std::string(action) + R"(","text":"t","target":null})");
    ASSERT_TRUE(reply) << action;
    EXPECT_NE(reply->find(R"("action":")" + std::string(action) + "\""), std::string::npos);
  }
}

TEST_F(NativeCommands, ActionsOutsideTheTableAreRefused) {
  use({"exit", "9"});  // a child would fail differently: none may start
  for (const char* action : {"capture", "heic", "queue-paste", "Copy", "STOP-DICTATION", "", "copy "}) {
    EXPECT_EQ(call("native_action", R"({"action":")" + std::string(action) + R"(","text":""})").error(),
              native::kUnknownAction)
        << action;
  }
}

TEST_F(NativeCommands, StopDictationAnswersWithoutAChild) {
  use({"exit", "9"});
  const uint64_t before = native::script_runner().dictation_generation();
  EXPECT_EQ(*call("native_action", R"({"action":"stop-dictation","text":"","target":null})"),
            R"({"status":"Dictation stopped"})");
  EXPECT_EQ(native::script_runner().dictation_generation(), before + 1);
}

TEST_F(NativeCommands, RestoreClipboardUsesAndEmptiesTheSlot) {
  EXPECT_EQ(call("native_action", R"({"action":"restore-clipboard","text":""})").error(), native::kNoBackup);

  use({"reply",
       R"({"clipboard":{"empty":true,"formats":[],"sequence":12},"confirmed":false,"status":"Paste sent"})"});
  EXPECT_EQ(*call("native_action", R"({"action":"paste","text":"a","target":{}})"),
            R"({"canRestore":true,"confirmed":false,"status":"Paste sent"})");

  // A failed restore keeps the backup.
  use({"reply",
       R"({"error":"The clipboard changed since that paste. Your newer clipboard has been preserved."})"});
  EXPECT_EQ(call("native_action", R"({"action":"restore-clipboard","text":""})").error(),
            "The clipboard changed since that paste. Your newer clipboard has been preserved.");

  // The backup travels as the request's `backup`; success empties the slot, so a second restore has nothing.
  use({"echo"});
  EXPECT_EQ(
      *call("native_action", R"({"action":"restore-clipboard","text":""})"),
      R"({"request":{"action":"restore-clipboard","backup":{"empty":true,"formats":[],"sequence":12},)" +
          testing::own_pid_member() + "}}");
  EXPECT_EQ(call("native_action", R"({"action":"restore-clipboard","text":""})").error(), native::kNoBackup);
}

TEST_F(NativeCommands, CaptureSendsTheWindowsDisplayAndShowsTheWindowAgain) {
  auto& displays = static_cast<platform::fake::FakeDisplays&>(*platform.displays);
  displays.displays = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, "Left", true},
                       {{-2560, -200, 2560, 1440}, {-2560, -200, 2560, 1400}, 1.5, "Right", false}};
  ASSERT_TRUE(window().set_frame({-1800, -200, 1140, 975}));
  backend->runtime().last_outside_window = 77;
  EXPECT_EQ(*call("capture", R"({"context":true})"),
            R"({"request":{"action":"capture","context":true,"hwnd":77,)" + testing::own_pid_member() +
                R"(,"rect":{"height":1440,"width":2560,"x":-2560,"y":-200}}})");
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(window().focused);

  // Off every display: no rectangle, the child falls back to the primary screen.
  ASSERT_TRUE(window().set_frame({9000, 9000, 760, 650}));
  EXPECT_NE(call("capture", R"({"context":false})")->find(R"("rect":null)"), std::string::npos);

  // A failed capture still brings the island back.
  use({"reply", R"({"error":"No visible capture area"})"});
  window().focused = false;
  EXPECT_EQ(call("capture", R"({"context":false})").error(), "No visible capture area");
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(window().focused);
}

TEST_F(NativeCommands, CaptureWithoutAWindow) {
  platform.window.reset();
  EXPECT_EQ(call("capture", R"({"context":false})").error(), "Window unavailable");
}

TEST_F(NativeCommands, HeicImportRunsTheConverterWithThePath) {
  testing::write_text(folder / "photo.HEIC", "not really a photo");
  auto record = features::import_file(folder / "photo.HEIC");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, R"({"request":{"action":"heic",)" + testing::own_pid_member() + R"(,"path":)" +
                         common::quote((folder / "photo.HEIC").string()) + "}}");

  testing::write_text(folder / "bad\xff.heic", "x");
  auto bad = features::import_file(folder / "bad\xff.heic");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Rename it"), std::string::npos) << bad.error();
}

// The script cannot run here; what can be checked is that the program carries it unchanged and that every
// branch and every sentence the page may show is in it.
TEST_F(NativeCommands, EmbeddedScriptIsTheFileWithEveryBranchAndMessage) {
  const std::string file = testing::read_text(LUMEN_NATIVE_SCRIPT_FILE);
  ASSERT_EQ(native::native_script_text(), file);
  EXPECT_EQ(file.find('\r'), std::string::npos);
  // A restricted PowerShell is answered by the first thing it runs, before anything it would refuse, in the
  // runner's own words.
  EXPECT_TRUE(
      file.starts_with("if($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage'){'{\"error\":\"" +
                       std::string(native::kRestricted) + "\"}';exit 0}"));
  EXPECT_NE(file.find("{$m='" + std::string(native::kRestricted) + "'}"), std::string::npos);
  // Keystrokes go by virtual-key code, never as text a keyboard layout may not have.
  EXPECT_EQ(file.find("SendKeys"), std::string::npos);
  // The console's code page stays as it is while the compiler runs.
  EXPECT_EQ(file.find("[Console]::OutputEncoding"), std::string::npos);
  EXPECT_EQ(file.find("[Console]::InputEncoding"), std::string::npos);
  const char* needles[] = {
      "@('System.Windows.Forms','System.Drawing','UIAutomationClient','UIAutomationTypes')",
      "LumenNative",
      "SetProcessDPIAware()",
      "GetForegroundWindow()",
      "SetForegroundWindow(IntPtr",
      "uint GetClipboardSequenceNumber()",
      "short GetAsyncKeyState(int",
      "GetWindowRect(IntPtr hWnd,out RECT",
      "[StructLayout(LayoutKind.Sequential)]public struct RECT{public int Left;public int Top;public int "
      "Right;public int Bottom;}",
      "SetProcessDpiAwarenessContext(new IntPtr(-4))",
      "SendInput(uint count,INPUT[] inputs,int size)",
      "SendChord([uint16[]]@(0x11,0x56)) -ne 4",
      "[LumenNative]::Within([uint32]$c.ProcessId,$own)",
      "$own=[uint32]$a.lumenPid",
      "function Snapshot",
      "function Focus-Target",
      "function Paste-Safely",
      "'restore-clipboard' {",
      "'copy' {",
      "'snapshot' {",
      "'paste' {",
      "'replace' {",
      "'queue-paste' {",
      "'capture' {",
      "'heic' {",
      "'dictate' {",
      "'microphone-settings' {",
      "'writing-settings' {",
      "default {throw 'Unknown operation'}",
      "'^(WindowsTerminal|cmd|powershell|pwsh|conhost)$'",
      "Reply $result",
      "Reply ([ordered]@{error=$m})",
      "'No accessible field'",
      "'Open a document first'",
      "'Windows did not allow focus restoration'",
      "'Destination changed'",
      "'The destination changed'",
      "'No text to paste'",
      "'Release the modifier keys and try again'",
      "'Choose an accessible editable field. You can copy the answer instead.'",
      "'The original field or selection changed. Copy the answer instead.'",
      "'Select the original writing first'",
      "'The current clipboard could not be preserved. Use Copy instead.'",
      "'The clipboard changed since that paste. Your newer clipboard has been preserved.'",
      "'Unsupported clipboard format'",
      "'Windows did not take the paste keys. Copy the answer instead.'",
      "'Windows could not prepare the helper Lumen needs to work in other applications.'",
      "status='Paste sent';confirmed=$false",
      "status='Copied'",
      "status='Previous clipboard restored'",
      "'Install a Windows speech language in Settings'",
      "'ms-settings:privacy-microphone'",
      "status='Opened microphone settings'",
      "'ms-settings:easeofaccess'",
      "status='Opened accessibility settings'",
      "'Cannot capture window'",
      "'No visible capture area'",
      "name='Screenshot.png';mime='image/png'",
      "Start-Sleep -Milliseconds 600",
      "Start-Sleep -Milliseconds 180",
      "Start-Sleep -Milliseconds 20",
      "0x8000",
      "100000",
      "[TimeSpan]::FromSeconds(20)",
      "PreservePixelFormat",
      "BitmapCacheOption]::OnLoad",
      "PngBitmapEncoder",
      "@('PresentationCore','WindowsBase')",
      "System.Speech",
      "CopyFromScreen",
  };
  for (const char* needle : needles) EXPECT_NE(file.find(needle), std::string::npos) << needle;

  // A paste backs the clipboard up before it first touches it, and that first touch is already inside the
  // block whose `finally` puts the backup back: no failure in between can leave the clipboard emptied.
  const size_t paste = file.find("function Paste-Safely");
  const size_t backup = file.find("GetDataObject()", paste);
  const size_t guarded = file.find("try{", backup);
  const size_t first_touch = file.find("[Windows.Forms.Clipboard]::SetText", paste);
  const size_t restore = file.find("}finally{", backup);
  ASSERT_NE(restore, std::string::npos);
  EXPECT_LT(backup, guarded);
  EXPECT_LT(guarded, first_touch);
  EXPECT_LT(first_touch, restore);
}

}  // namespace
}  // namespace lumen
