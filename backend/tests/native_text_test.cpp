// Text in other applications through the Linux native helper, end to end: a real GTK window (support/
// field_window.c) on a private X display with the accessibility bus running (scripts/with-a11y), the helper
// started by the runner, the clipboard read back as another application would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "native/commands.h"
#include "native/linux/dictation.h"
#include "test_support.h"

// After the JSON headers: Xlib's macros would break them.
#include "support/x11_clipboard_reader.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace lumen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test window as a child with a line-per-command conversation on its standard input and output.
class FieldWindow {
 public:
  FieldWindow() {
    // The accessibility bus starts with the first application that needs it, which can take a while when
    // loaded.
    auto ready = child_.next_line(60s);
    if (ready && ready->starts_with("ready ")) xid = std::stoll(ready->substr(6));
  }

  std::string ask(const std::string& command) {
    child_.send(command);
    return child_.next_line(20s).value_or("no answer");
  }
  std::string text() {
    std::string answer = ask("get");
    return answer.starts_with("text ") ? answer.substr(5) : "?" + answer;
  }
  // The entry's text once it equals `expected`, or its last value after a generous wait.
  std::string text_becoming(const std::string& expected) {
    const auto deadline = Clock::now() + 15s;
    std::string now = text();
    while (now != expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now = text();
    }
    return now;
  }

  int64_t xid = 0;

 private:
  testing::Child child_{LUMEN_FIELD_WINDOW};
};

// ASSERT cannot be used in a function that returns a value, so the test goes on after a parse
// failure, with the offending text in the message.
common::JsonDocument json(const std::string& text) {
  common::JsonDocument doc;
  EXPECT_TRUE(common::parse(text, doc)) << text;
  return doc;
}

class NativeText : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "run under scripts/with-a11y";
    runner.configure(launcher.get(), {LUMEN_HELPER, {}});
    ASSERT_NE(window.xid, 0) << "the test window did not come up focused";
  }
  void TearDown() override {
    // The reader works on `display`, so it has to go before the connection is closed; left to the
    // member's destructor it would outlive it.
    reader.reset();
    if (display != nullptr) XCloseDisplay(display);
  }

  kernel::Reply act(std::string_view action, std::string_view text, const std::string& target_json = "null",
                    int64_t hwnd = -1) {
    common::JsonDocument target;
    EXPECT_TRUE(common::parse(target_json, target));
    return native::native_action(runner, action, text, target.IsNull() ? nullptr : &target,
                                 hwnd < 0 ? window.xid : hwnd);
  }
  // A snapshot of the entry after setting its text and selecting [start, end) (start == end: caret only).
  std::string snapshot_with(const std::string& text, int start, int end) {
    EXPECT_EQ(window.ask("focus entry"), "ok");
    EXPECT_EQ(window.ask("set " + text), "ok");
    EXPECT_EQ(window.ask("select " + std::to_string(start) + " " + std::to_string(end)), "ok");
    auto snap = act("snapshot", "");
    EXPECT_TRUE(snap) << snap.error();
    return snap.value_or("null");
  }

  // Created on first use, when SetUp has opened the display.
  testing::ClipboardReader& clipboard() {
    if (!reader) reader = std::make_unique<testing::ClipboardReader>(display);
    return *reader;
  }

  Display* display = nullptr;
  std::unique_ptr<testing::ClipboardReader> reader;
  FieldWindow window;
  std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_system_process_launcher();
  native::Runner runner;
};

TEST_F(NativeText, SnapshotReadsTheEntryAndBlocksThePassword) {
  auto doc = json(snapshot_with("Grüße aus Köln", 6, 9));
  EXPECT_EQ(common::view_of(doc["value"]), "Grüße aus Köln");
  EXPECT_EQ(common::view_of(doc["selection"]), "aus");
  EXPECT_TRUE(doc["editable"].GetBool());
  EXPECT_FALSE(doc["blocked"].GetBool());
  EXPECT_EQ(doc["hwnd"].GetInt64(), window.xid);
  EXPECT_EQ(common::view_of(doc["name"]), "field_window");
  EXPECT_GT(doc["pid"].GetInt64(), 0);
  EXPECT_FALSE(common::view_of(doc["runtime"]).empty());
  // The same element gives the same id again.
  EXPECT_EQ(common::view_of(json(*act("snapshot", ""))["runtime"]), common::view_of(doc["runtime"]));

  ASSERT_EQ(window.ask("focus password"), "ok");
  auto blocked = act("snapshot", "");
  ASSERT_TRUE(blocked) << blocked.error();
  // Compared as a whole string, so a value or selection slipping into a password field's reply
  // would fail the test.
  EXPECT_EQ(*blocked, R"({"blocked":true,"editable":false,"hwnd":)" + std::to_string(window.xid) +
                          R"(,"name":"field_window"})");
  auto refused = act("paste", "secret", *blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose an accessible editable field. You can copy the answer instead.");
}

TEST_F(NativeText, PasteLandsAtTheCaretAndPutsTheClipboardBack) {
  // Text and an image on the clipboard, served by a GTK application. The image is noise, so its PNG is large
  // enough to come back in pieces (INCR) from the helper's background owner.
  const testing::TempFolder folder;
  std::vector<uint8_t> rgb(320 * 320 * 3);
  std::mt19937 noise(7);
  for (auto& byte : rgb) byte = static_cast<uint8_t>(noise());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = image.height = 320;
  image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, (folder / "noise.png").c_str(), 0, rgb.data(), 0, nullptr));
  ASSERT_EQ(window.ask("clip " + (folder / "noise.png").string() + " what the student had copied"), "ok");
  const auto text_before = clipboard().read("UTF8_STRING");
  const auto png_before = clipboard().read("image/png");
  ASSERT_TRUE(text_before && png_before);
  ASSERT_GT(png_before->size(), 300'000u);

  const std::string target = snapshot_with("Hello world", 5, 5);
  auto pasted = act("paste", ", dear", target);
  ASSERT_TRUE(pasted) << pasted.error();
  auto reply = json(*pasted);
  EXPECT_EQ(common::view_of(reply["status"]), "Paste sent");
  EXPECT_FALSE(reply["confirmed"].GetBool());
  EXPECT_TRUE(reply["canRestore"].GetBool());
  EXPECT_EQ(window.text_becoming("Hello, dear world"), "Hello, dear world");

  EXPECT_EQ(clipboard().read("UTF8_STRING"), text_before);
  EXPECT_EQ(clipboard().read("image/png"), png_before);
  // The backup names every target with its kind; the picture as a PNG.
  auto backup = json(runner.clipboard_backup().value_or("{}"));
  bool saw_png = false;
  for (const auto& entry : backup["formats"].GetArray()) {
    if (common::view_of(entry["format"]) == "image/png") {
      saw_png = true;
      EXPECT_EQ(common::view_of(entry["kind"]), "bitmap");
      EXPECT_EQ(common::base64_decode(common::view_of(entry["data"])), png_before);
    }
  }
  EXPECT_TRUE(saw_png);
  EXPECT_FALSE(backup["empty"].GetBool());

  // Nothing was copied since: the restore is allowed, and it serves the same clipboard.
  auto restored = native::native_action(runner, "restore-clipboard", "", nullptr, 0);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, R"({"status":"Previous clipboard restored"})");
  EXPECT_EQ(clipboard().read("UTF8_STRING"), text_before);
}

// A replace carries the snapshot it was based on. The first one meets an unchanged field and goes
// through; each case then changes something between the snapshot and the replace.
TEST_F(NativeText, ReplaceTakesTheSelectionOnlyWhileItIsUnchanged) {
  const std::string target = snapshot_with("The cat sat", 4, 7);
  ASSERT_EQ(common::view_of(json(target)["selection"]), "cat");
  auto replaced = act("replace", "dog", target);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(window.text_becoming("The dog sat"), "The dog sat");

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  const std::string changed = "The original field or selection changed. Copy the answer instead.";
  const std::vector<Case> cases = {
      {"another selection", [&] { window.ask("select 0 3"); }, changed},
      {"letter case of the text", [&] { window.ask("set the cat sat"), window.ask("select 4 7"); }, changed},
      {"selection cleared", [&] { window.ask("select 2 2"); }, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, so that none inherits the change made by the one before.
    const std::string before = snapshot_with("The cat sat", 4, 7);
    c.change();
    // Read after the change, because one case alters the text itself, and it is the altered text
    // that a refusal must leave alone.
    const std::string now = window.text();
    auto refused = act("replace", "dog", before);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.message);
    EXPECT_EQ(window.text(), now);  // nothing was typed
  }

  // Differs from the "selection cleared" case: there a selection existed and went away, here the
  // snapshot itself holds only a caret, and the message differs accordingly.
  auto nothing_selected = act("replace", "dog", snapshot_with("The cat sat", 3, 3));
  ASSERT_FALSE(nothing_selected);
  EXPECT_EQ(nothing_selected.error(), "Select the original writing first");
  // The last outside window is no longer the target's.
  auto elsewhere = act("paste", "x", snapshot_with("abc", 3, 3), window.xid + 1);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "The destination changed");
}

TEST_F(NativeText, AClipboardWrittenRightAfterThePasteWins) {
  auto copied = native::native_action(runner, "copy", "the old clipboard", nullptr, 0);
  ASSERT_TRUE(copied) << copied.error();
  // Comes before clip-on-change is set, since it changes the field's text itself.
  const std::string target = snapshot_with("", 0, 0);
  // The window writes the clipboard as soon as the pasted text lands, inside the paste's settling time.
  ASSERT_EQ(window.ask("clip-on-change written meanwhile"), "ok");
  auto pasted = act("paste", "answer", target);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(window.text_becoming("answer"), "answer");
  // Putting the old clipboard back at this point would overwrite what the window has just written.
  EXPECT_EQ(clipboard().read("UTF8_STRING"), "written meanwhile");

  auto restore = native::native_action(runner, "restore-clipboard", "", nullptr, 0);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(),
            "The clipboard changed since that paste. Your newer clipboard has been preserved.");
  EXPECT_EQ(clipboard().read("UTF8_STRING"), "written meanwhile");
  EXPECT_TRUE(runner.clipboard_backup().has_value());  // a failed restore keeps the backup
}

// The runner's time limit can end the helper at any moment. Ended while the pasted text is on the clipboard,
// it must not take the student's clipboard with it: the keeper started before the clipboard was touched puts
// it back.
TEST_F(NativeText, AHelperEndedMidPasteLeavesTheStudentsClipboard) {
  auto copied = native::native_action(runner, "copy", "the student's clipboard", nullptr, 0);
  ASSERT_TRUE(copied) << copied.error();
  const Window before = clipboard().owner();
  const std::string target = snapshot_with("", 0, 0);
  const std::string request = R"({"action":"paste","hwnd":)" + std::to_string(window.xid) + R"(,"target":)" +
                              target + R"(,"text":"answer"})";

  testing::Child helper(LUMEN_HELPER);
  helper.write(request);
  helper.close_input();

  // The moment the paste owns the clipboard, the helper is killed as the runner's time limit kills it.
  const auto deadline = Clock::now() + 20s;
  Window pasted = before;
  while ((pasted = clipboard().owner()) == before && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  helper.kill(SIGKILL);
  helper.wait_exit();
  ASSERT_NE(pasted, before) << "the paste never took the clipboard";

  // Until the X server has seen the helper's connection close, the clipboard still names the paste's window,
  // and a request for the data sent to it then is never answered. The keeper owning it is what the student
  // needs; still the paste's window, or nobody, after that is the clipboard lost.
  Window owner = pasted;
  const auto settle = Clock::now() + 10s;
  while (((owner = clipboard().owner()) == pasted || owner == None) && Clock::now() < settle) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(owner, pasted) << "the X server never saw the helper end";
  ASSERT_NE(owner, static_cast<Window>(None)) << "nobody put the student's clipboard back";
  EXPECT_EQ(clipboard().read("UTF8_STRING"), "the student's clipboard");
}

TEST_F(NativeText, QueuePasteGoesToTheFocusedFieldAndAnEmptyClipboardStaysEmpty) {
  // Called for its effect: it empties the entry and gives it the focus, which decides where the
  // text goes, as queue-paste names no target.
  snapshot_with("", 0, 0);
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
  XSync(display, False);
  common::JsonDocument request = json(R"({"action":"queue-paste","text":"first answer"})");
  auto pasted = runner.run_script(request);
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(window.text_becoming("first answer"), "first answer");
  // An empty clipboard is recorded as such, which is different from having no backup.
  EXPECT_EQ(runner.clipboard_backup(), R"({"empty":true,"formats":[],"sequence":0})");
  // An empty clipboard is one without an owner, not one whose owner serves an empty text.
  EXPECT_EQ(clipboard().owner(), static_cast<Window>(None));

  auto empty = runner.run_script(json(R"({"action":"queue-paste","text":""})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No text to paste");
}

// A clipboard owner with a target no backup record can describe: 32-bit data (a list of atoms).
TEST_F(NativeText, DataTheBackupCannotDescribeIsStillPutBack) {
  // A connection of its own, because the serving thread reads events from it while the test goes
  // on using `display`.
  Display* own = XOpenDisplay(nullptr);
  ASSERT_NE(own, nullptr);
  const Window owner = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(own, "CLIPBOARD", False), utf8 = XInternAtom(own, "UTF8_STRING", False),
             targets = XInternAtom(own, "TARGETS", False),
             atoms = XInternAtom(own, "application/x-lumen-atoms", False);
  XSetSelectionOwner(own, selection, owner, CurrentTime);
  // The server must know the owner before anyone asks for the clipboard.
  XSync(own, False);
  // Set by the thread when another client takes the selection, and by the test to end the thread.
  std::atomic<bool> lost{false};
  std::thread serving([&] {
    while (!lost) {
      XEvent event;
      while (XPending(own) > 0) {
        XNextEvent(own, &event);
        if (event.type == SelectionClear) lost = true;
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = event.xselectionrequest;
        // Repeats the requestor, selection, target and time of the request, which tell the other
        // side what is being answered. The property is kept for a success and becomes None for a
        // refusal.
        XSelectionEvent reply{SelectionNotify, 0,        True,       own,   r.requestor,
                              r.selection,     r.target, r.property, r.time};
        if (r.target == targets) {
          // Xlib takes format 32 data as an array of long, even where a long has 64 bits. The
          // count passed below is 3 elements, not bytes.
          const long offered[] = {static_cast<long>(targets), static_cast<long>(utf8),
                                  static_cast<long>(atoms)};
          XChangeProperty(own, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(offered), 3);
        } else if (r.target == utf8) {
          XChangeProperty(own, r.requestor, r.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>("kept"), 4);
        } else if (r.target == atoms) {
          const long list[] = {static_cast<long>(utf8), static_cast<long>(targets)};
          XChangeProperty(own, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list), 2);
        } else {
          reply.property = None;
        }
        // Sent after the property has been written, as the event tells the requestor that the data
        // is ready to read.
        XSendEvent(own, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(own);
      }
      // Waits at most 20 ms, so that `lost` is looked at again even when no event arrives.
      pollfd fd{ConnectionNumber(own), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  });
  // Read while the thread still serves the clipboard, to compare with what is there after the
  // paste.
  const auto atoms_before = clipboard().read("application/x-lumen-atoms");

  auto pasted = act("paste", "typed", snapshot_with("", 0, 0));
  const auto deadline = Clock::now() + 15s;
  while (!lost && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Also ends the thread when the selection was never taken. The join comes before the first
  // ASSERT below, because leaving the test with a joinable thread would end the program.
  lost = true;
  serving.join();
  // With this connection gone its window can no longer answer, so the clipboard content read below
  // comes from whoever put it back.
  XCloseDisplay(own);

  ASSERT_TRUE(pasted) << pasted.error();
  // A single target that cannot be described means no backup at all, rather than one with a gap.
  // Putting the clipboard back right after the paste does not depend on it.
  EXPECT_FALSE(json(*pasted)["canRestore"].GetBool());
  EXPECT_FALSE(runner.clipboard_backup().has_value());
  EXPECT_EQ(window.text_becoming("typed"), "typed");
  ASSERT_TRUE(atoms_before.has_value());
  EXPECT_EQ(clipboard().read("UTF8_STRING"), "kept");
  EXPECT_EQ(clipboard().read("application/x-lumen-atoms"), atoms_before);
}

TEST_F(NativeText, PasteWaitsForHeldModifiersAndGivesUp) {
  const std::string target = snapshot_with("unchanged", 9, 9);
  // Fake key events take keycodes, which depend on the keyboard map, so the code is looked up from
  // the symbol.
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  XTestFakeKeyEvent(display, shift, True, CurrentTime);
  // Shift has to be down on the server before the helper looks at the modifiers.
  XSync(display, False);
  auto held = act("paste", "x", target);
  // Released before the first ASSERT: the key state lives in the server, and a failure would leave
  // Shift held for whatever runs next.
  XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XSync(display, False);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Release the modifier keys and try again");
  EXPECT_EQ(window.text(), "unchanged");
}

TEST_F(NativeText, CaptureWithContextCarriesTheFieldSnapshot) {
  snapshot_with("context text", 0, 7);
  auto shot = runner.run_script(
      json(R"({"action":"capture","context":true,"rect":null,"hwnd":)" + std::to_string(window.xid) + "}"));
  ASSERT_TRUE(shot) << shot.error();
  auto doc = json(*shot);
  // A GTK entry is accessible, so the target is an object. This is an ASSERT because the lookups
  // below need one.
  ASSERT_TRUE(doc["target"].IsObject()) << *shot;
  EXPECT_EQ(common::view_of(doc["target"]["value"]), "context text");
  EXPECT_EQ(common::view_of(doc["target"]["selection"]), "context");
  EXPECT_EQ(doc["target"]["hwnd"].GetInt64(), window.xid);
  EXPECT_FALSE(common::view_of(doc["data"]).empty());
}

// Speech synthesised the way the recogniser is known to hear it, decoded from memory.
TEST(Dictation, SpokenWavGivesText) {
  const testing::TempFolder folder;
  const auto raw = folder / "spoken.wav", wav = folder / "hello.wav";
  const std::string make = "espeak-ng -v en-us -s 175 -w '" + raw.string() + "' 'hello world' && sox '" +
                           raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "' pad 0.3 0.3";
  ASSERT_EQ(std::system(make.c_str()), 0) << "espeak-ng and sox are needed for this test";
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  std::vector<int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
  auto text = native::helper::recognise_samples(samples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(text->empty());

  // Silence ends with no text rather than an error.
  std::vector<int16_t> silence(21 * 16000, 0);
  EXPECT_EQ(native::helper::recognise_samples(silence), std::string());
}

}  // namespace
}  // namespace lumen
