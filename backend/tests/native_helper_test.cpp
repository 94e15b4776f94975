// The Linux native helper as the runner starts it, under a private virtual X display (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "features/attachments.h"
#include "native/commands.h"
#include "test_support.h"

// After the JSON headers: Xlib's macros would break them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/x11_clipboard_reader.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint32_t at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  }
};

Picture decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

// The PNG inside a reply's `data`.
Picture picture_of(const std::string& reply) {
  common::JsonDocument doc;
  if (!common::parse(reply, doc)) return {};
  const auto* data = common::find_member(doc, "data");
  if (data == nullptr || !data->IsString()) return {};
  auto bytes = common::base64_decode(common::view_of(*data));
  return bytes ? decode_png(*bytes) : Picture{};
}

// One conversion of the clipboard as another client makes it, without incremental transfers: the answer's
// type, element size and bytes, or nullopt when the owner refused or did not answer.
struct Answer {
  std::string type;
  int format = 0;
  std::string bytes;
};

std::string name_of(Display* display, Atom atom) {
  char* name = XGetAtomName(display, atom);
  std::string out = name != nullptr ? name : "";
  if (name != nullptr) XFree(name);
  return out;
}

std::optional<Answer> convert_clipboard(Display* display, const char* target) {
  Window reader = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(display, "LUMEN_TEST", False);
  XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, target, False),
                    property, reader, CurrentTime);
  XFlush(display);
  XEvent event{};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<Answer> out;
  while (!XCheckTypedWindowEvent(display, reader, SelectionNotify, &event)) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  if (event.type == SelectionNotify && event.xselection.property == property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, reader, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        type != None) {
      const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
      out = Answer{name_of(display, type), format, std::string(reinterpret_cast<char*>(data), count * unit)};
    }
    if (data != nullptr) XFree(data);
  }
  XDestroyWindow(display, reader);
  return out;
}

class NativeHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private X server is not a Wayland session's, whatever desktop started the tests.
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "run under xvfb-run";
    runner.configure(launcher.get(), {LUMEN_HELPER, {}});
  }
  void TearDown() override {
    if (display != nullptr) XCloseDisplay(display);
  }

  // A mapped, focused window of one colour at a known place.
  Window draw_window(int x, int y, unsigned width, unsigned height, unsigned long rgb) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = rgb;  // the 24-bit TrueColor visual of the test server
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask;
    Window w = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask,
                             &attributes);
    XMapRaised(display, w);
    XEvent event;
    XWindowEvent(display, w, ExposureMask, &event);  // drawn once it is exposed
    XSetInputFocus(display, w, RevertToParent, CurrentTime);
    XSync(display, False);
    return w;
  }

  kernel::Reply capture(std::string_view request_json) {
    common::JsonDocument request;
    EXPECT_TRUE(common::parse(request_json, request));
    return runner.run_script(request);
  }

  Display* display = nullptr;
  std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_system_process_launcher();
  native::Runner runner;
};

TEST_F(NativeHelper, CapturesTheWindowWithContextAndTheRectangleWithout) {
  const Window w = draw_window(100, 80, 200, 120, 0xCC2211);
  auto shot = capture(R"({"action":"capture","context":true,"rect":null,"hwnd":)" + std::to_string(w) + "}");
  ASSERT_TRUE(shot) << shot.error();
  // A bare X window has no accessible field: the screenshot comes without a target.
  EXPECT_NE(shot->find(R"("mime":"image/png","name":"Screenshot.png","target":null)"), std::string::npos);
  Picture window_shot = picture_of(*shot);
  ASSERT_EQ(window_shot.width, 200u);
  ASSERT_EQ(window_shot.height, 120u);
  EXPECT_EQ(window_shot.at(0, 0), 0xCC2211u);
  EXPECT_EQ(window_shot.at(199, 119), 0xCC2211u);

  // A rectangle reaching off the screen keeps its size; the part off the screen is black.
  auto area = capture(
      R"({"action":"capture","context":false,"hwnd":0,"rect":{"x":-50,"y":-20,"width":400,"height":300}})");
  ASSERT_TRUE(area) << area.error();
  Picture area_shot = picture_of(*area);
  ASSERT_EQ(area_shot.width, 400u);
  ASSERT_EQ(area_shot.height, 300u);
  EXPECT_EQ(area_shot.at(10, 10), 0u);
  EXPECT_EQ(area_shot.at(50 + 100 + 5, 20 + 80 + 5), 0xCC2211u);

  // No rectangle: the whole screen.
  Picture screen = picture_of(*capture(R"({"action":"capture","context":false,"hwnd":0,"rect":null})"));
  EXPECT_EQ(screen.width, 1024u);
  EXPECT_EQ(screen.height, 768u);
}

TEST_F(NativeHelper, CaptureFailures) {
  EXPECT_EQ(capture(R"({"action":"capture","context":true,"hwnd":0,"rect":null})").error(),
            "Open a document first");
  EXPECT_EQ(
      capture(R"({"action":"capture","context":false,"hwnd":0,"rect":{"x":0,"y":0,"width":0,"height":10}})")
          .error(),
      "No visible capture area");
  // A window that no longer exists cannot be brought to the front.
  EXPECT_EQ(capture(R"({"action":"capture","context":true,"hwnd":123456789,"rect":null})").error(),
            "Windows did not allow focus restoration");
  // In a Wayland session the X display holds only the X11 programs' windows: no copy, a sentence instead.
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto refused = capture(R"({"action":"capture","context":false,"hwnd":0,"rect":null})");
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "Screenshots do not work in a Wayland session, where Lumen cannot see the other programs' windows: "
      "take one with your desktop's screenshot tool and attach the file.");
}

TEST_F(NativeHelper, HeicPhotoBecomesAPngRecordWithItsOwnName) {
  const testing::TempFolder folder;
  // A 64 × 48 picture, made here and encoded by libheif's own tool.
  std::vector<uint8_t> rgb(64 * 48 * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 40, rgb[i + 2] = 40;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 64;
  image.height = 48;
  image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, (folder / "source.png").c_str(), 0, rgb.data(), 0, nullptr));
  const std::string encode = "heif-enc -q 90 -o '" + (folder / "Holiday photo.heic").string() + "' '" +
                             (folder / "source.png").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(encode.c_str()), 0) << "heif-enc (libheif-examples) is needed for this test";

  native::script_runner().configure(launcher.get(), {LUMEN_HELPER, {}});
  auto record = features::import_file(folder / "Holiday photo.heic");
  ASSERT_TRUE(record) << record.error();
  common::JsonDocument doc;
  ASSERT_TRUE(common::parse(*record, doc));
  EXPECT_EQ(common::view_of(doc["name"]), "Holiday photo.heic");
  EXPECT_EQ(common::view_of(doc["mime"]), "image/png");
  Picture photo = picture_of(*record);
  EXPECT_EQ(photo.width, 64u);
  EXPECT_EQ(photo.height, 48u);

  // Not a HEIC file at all: the decoder's own words, as an ordinary failure.
  testing::write_text(folder / "fake.heic", "plain text");
  auto fake = features::import_file(folder / "fake.heic");
  ASSERT_FALSE(fake);
  EXPECT_FALSE(fake.error().empty());
}

TEST_F(NativeHelper, CopiedTextIsServedToOtherClients) {
  const std::string text = "Grüße ✓ — line one\nline two";
  auto copied = native::native_action(runner, "copy", text, nullptr, 0);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, R"({"status":"Copied"})");

  // Another client asks for the clipboard after the helper has exited.
  Window reader = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "LUMEN_TEST", False);
  XConvertSelection(display, clipboard, utf8, property, reader, CurrentTime);
  XFlush(display);
  XEvent event{};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!XCheckTypedWindowEvent(display, reader, SelectionNotify, &event)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer from the clipboard owner";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(event.xselection.property, property);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, reader, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                               &count, &after, &data),
            Success);
  EXPECT_EQ(type, utf8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), text);
  XFree(data);

  // Another program taking the clipboard ends the serving process; a second copy takes it back.
  XSetSelectionOwner(display, clipboard, reader, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(native::native_action(runner, "copy", "again", nullptr, 0));
  EXPECT_NE(XGetSelectionOwner(display, clipboard), reader);
}

TEST_F(NativeHelper, CopyOffersTheTextUnderEachTextTargetAndLeavesNoOwnershipStamp) {
  const std::string text = "Grüße ✓";
  ASSERT_TRUE(native::native_action(runner, "copy", text, nullptr, 0));

  auto listed = convert_clipboard(display, "TARGETS");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->type, "ATOM");
  ASSERT_EQ(listed->format, 32);
  std::set<std::string> offered;
  for (size_t i = 0; i + sizeof(long) <= listed->bytes.size(); i += sizeof(long)) {
    long value = 0;
    std::memcpy(&value, listed->bytes.data() + i, sizeof value);
    offered.insert(name_of(display, static_cast<Atom>(value)));
  }
  EXPECT_EQ(offered, (std::set<std::string>{"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8",
                                            "STRING", "TEXT"}));

  // Every text target answers the UTF-8 bytes; TEXT says which encoding it chose.
  const std::pair<const char*, const char*> typed[] = {
      {"UTF8_STRING", "UTF8_STRING"},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8"},
      {"STRING", "STRING"},
      {"TEXT", "UTF8_STRING"}};
  for (const auto& [target, type] : typed) {
    SCOPED_TRACE(target);
    auto answer = convert_clipboard(display, target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, type);
    EXPECT_EQ(answer->format, 8);
    EXPECT_EQ(answer->bytes, text);
  }
  auto stamp = convert_clipboard(display, "TIMESTAMP");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->type, "INTEGER");
  EXPECT_EQ(stamp->bytes.size(), sizeof(long));
  EXPECT_FALSE(convert_clipboard(display, "image/png"));

  // A copy never carries the mark of a clipboard a paste put back.
  const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
  ASSERT_NE(owner, static_cast<Window>(None));
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, owner, XInternAtom(display, "LUMEN_CLIPBOARD_STAMP", False), 0, 1,
                               False, AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  if (data != nullptr) XFree(data);
  EXPECT_EQ(type, static_cast<Atom>(None));
}

TEST_F(NativeHelper, TextLargerThanOneRequestIsCopiedWhole) {
  // Bigger than any single property this server takes, so it can only go out in pieces.
  long max_request = XExtendedMaxRequestSize(display);
  if (max_request == 0) max_request = XMaxRequestSize(display);
  std::string text(static_cast<size_t>(max_request) * 4 + (1u << 20), 'x');
  for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + (i / 4099) % 26);
  auto copied = native::native_action(runner, "copy", text, nullptr, 0);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, R"({"status":"Copied"})");
  testing::ClipboardReader reader(display);
  auto read = reader.read("UTF8_STRING");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), text.size());
  EXPECT_TRUE(*read == text);  // not EXPECT_EQ: a failure would print megabytes
}

TEST_F(NativeHelper, RestoreClipboardOnlyOverTheClipboardItLeft) {
  testing::ClipboardReader reader(display);
  const std::string backup =
      R"({"empty":false,"formats":[{"data":"restored text","format":"UTF8_STRING","kind":"text"},)"
      R"({"data":")" +
      common::base64_encode(std::string("\x00\x01\xFF"
                                        "bytes",
                                        8)) +
      R"(","format":"application/x-lumen-test","kind":"bytes"}],"sequence":0})";
  // Another program's clipboard is newer than the backup: it stays, and so does the backup.
  ASSERT_TRUE(native::native_action(runner, "copy", "newer", nullptr, 0));
  runner.set_clipboard_backup(backup);
  auto refused = native::native_action(runner, "restore-clipboard", "", nullptr, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The clipboard changed since that paste. Your newer clipboard has been preserved.");
  EXPECT_EQ(reader.read("UTF8_STRING"), "newer");
  EXPECT_EQ(runner.clipboard_backup(), backup);

  // A backup taken over an empty clipboard (sequence 0) may be put back while the clipboard is still empty.
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
  XSync(display, False);
  auto restored = native::native_action(runner, "restore-clipboard", "", nullptr, 0);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, R"({"status":"Previous clipboard restored"})");
  EXPECT_FALSE(runner.clipboard_backup().has_value());
  EXPECT_EQ(reader.read("UTF8_STRING"), "restored text");
  EXPECT_EQ(reader.read("application/x-lumen-test"), std::string("\x00\x01\xFF"
                                                                 "bytes",
                                                                 8));
  EXPECT_EQ(reader.read("image/png"), std::nullopt);

  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
  XSync(display, False);
  runner.set_clipboard_backup(
      R"({"empty":false,"formats":[{"data":"","format":"x","kind":"sound"}],"sequence":0})");
  auto unsupported = native::native_action(runner, "restore-clipboard", "", nullptr, 0);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "Unsupported clipboard format");
}

TEST_F(NativeHelper, SettingsOpenTheDesktopsToolOrSaySoAndDictationNamesItsLanguages) {
  const testing::TempFolder folder;
  const auto marker = folder / "opened";
  testing::write_text(folder / "gnome-control-center",
                      "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\n");
  std::filesystem::permissions(folder / "gnome-control-center", std::filesystem::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", folder.path().c_str(), 1);
  auto sound = native::native_action(runner, "microphone-settings", "", nullptr, 0);
  auto access = native::native_action(runner, "writing-settings", "", nullptr, 0);
  std::filesystem::remove(folder / "gnome-control-center");
  auto none = native::native_action(runner, "microphone-settings", "", nullptr, 0);
  ::setenv("PATH", saved_path.c_str(), 1);

  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(*sound, R"({"status":"Opened microphone settings"})");
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(*access, R"({"status":"Opened accessibility settings"})");
  // Started detached: wait for both to have written.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (testing::read_text(marker).size() < std::string("sound\nuniversal-access\n").size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string opened = testing::read_text(marker);
  EXPECT_NE(opened.find("sound\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("universal-access\n"), std::string::npos) << opened;
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no sound settings"), std::string::npos) << none.error();

  auto french = native::native_action(runner, "dictate", "fr-FR", nullptr, 0);
  ASSERT_FALSE(french);
  EXPECT_EQ(french.error(),
            "No offline speech model is installed for fr-FR. Choose Automatic or en-US for dictation.");
}

}  // namespace
}  // namespace lumen
