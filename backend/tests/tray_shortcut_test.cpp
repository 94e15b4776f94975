#include <gtest/gtest.h>

#include "features/context_shortcut.h"
#include "features/outside_window.h"
#include "features/tray_menu.h"
#include "test_support.h"

namespace lumen {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

class OutsideWindow : public testing::BackendTest {
 protected:
  platform::fake::RecordingEvents& events() {
    return static_cast<platform::fake::RecordingEvents&>(*platform.events);
  }
  platform::fake::FakeShortcuts& shortcuts() {
    return static_cast<platform::fake::FakeShortcuts&>(*platform.shortcuts);
  }
  platform::fake::FakeWindow& window() { return static_cast<platform::fake::FakeWindow&>(*platform.window); }
};

TEST_F(OutsideWindow, TrayEntriesSendTheirEventsAndBringTheWindowForward) {
  bool quit = false;
  platform.quit = [&] { quit = true; };
  features::install_tray(*backend);
  auto& tray = static_cast<platform::fake::FakeTray&>(*platform.tray);
  std::vector<std::string> labels;
  for (const auto& item : tray.items) labels.push_back(item.id + ":" + item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"home:Open Lumen", "context:Open with page context",
                                              "new:New chat", "settings:Settings", "quit:Quit Lumen"}));

  window().visible = false;
  tray.choose("settings");
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(window().focused);
  tray.choose("context");
  tray.choose("new");
  EXPECT_EQ(events().events(),
            (Events{{"navigate", "\"settings\""}, {"context-request", "null"}, {"navigate", "\"new\""}}));
  EXPECT_FALSE(quit);
  window().focused = false;
  tray.choose("quit");
  EXPECT_TRUE(quit);
  EXPECT_FALSE(window().focused);
  EXPECT_EQ(events().events().size(), 3u);
}

TEST_F(OutsideWindow, SecondStartShowsTheHomeView) {
  window().visible = false;
  features::on_second_start(*backend);
  EXPECT_TRUE(window().visible && window().focused);
  EXPECT_EQ(events().events(), (Events{{"navigate", "\"home\""}}));
}

TEST_F(OutsideWindow, ContextShortcutRegistersActsOnReleaseAndReportsConflicts) {
  EXPECT_EQ(call("set_context_shortcut", R"({"enabled":false})").value(), "null");
  EXPECT_FALSE(shortcuts().is_registered(features::kContextShortcut));

  EXPECT_EQ(call("set_context_shortcut", R"({"enabled":true})").value(), "null");
  EXPECT_EQ(call("set_context_shortcut", R"({"enabled":true})").value(), "null");  // re-registers
  EXPECT_TRUE(shortcuts().trigger(features::kContextShortcut, platform::KeyState::Pressed));
  EXPECT_TRUE(events().events().empty());
  shortcuts().trigger(features::kContextShortcut, platform::KeyState::Released);
  EXPECT_EQ(events().events(), (Events{{"context-request", "null"}}));

  EXPECT_EQ(call("set_context_shortcut", R"({"enabled":false})").value(), "null");
  EXPECT_FALSE(shortcuts().trigger(features::kContextShortcut, platform::KeyState::Released));

  shortcuts().refuse = features::kContextShortcut;
  EXPECT_EQ(call("set_context_shortcut", R"({"enabled":true})").error(),
            "Context shortcut is unavailable: The shortcut is held by another program.");
  EXPECT_FALSE(shortcuts().is_registered(features::kContextShortcut));
  EXPECT_FALSE(call("set_context_shortcut", R"({"enabled":"yes"})"));
}

TEST_F(OutsideWindow, WatcherKeepsOnlyOtherProgramsWindows) {
  auto& last = backend->runtime().last_outside_window;
  features::note_outside_window(backend->runtime(), {0, 0}, 100);
  EXPECT_EQ(last.load(), 0);
  features::note_outside_window(backend->runtime(), {42, 7}, 100);
  EXPECT_EQ(last.load(), 42);
  features::note_outside_window(backend->runtime(), {43, 100}, 100);  // our own window
  features::note_outside_window(backend->runtime(), {44, 0}, 100);    // owner unknown
  // The taskbar or the tray's overflow, in front for a moment after a click on the tray icon.
  features::note_outside_window(backend->runtime(), {45, 8, false}, 100);
  EXPECT_EQ(last.load(), 42);
}

}  // namespace
}  // namespace lumen
