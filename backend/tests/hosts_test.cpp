// The one start-up path: each host (the desktop host of the platform the test was built for, and the headless
// host) assembled as the program assembles it, checked for completeness, with a native action sent through
// its backend to the script runner; and a platform missing a service refused before its event loop runs. The
// desktop host needs a display (xvfb-run; under Wine as well).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/common/desktop.h"
#include "hosts/common/host.h"
#include "hosts/headless/headless.h"
#include "native/runner.h"
#include "platform/child_process.h"
#include "platform/fake/fake_platform.h"
#include "platform/file_io.h"
#include "platform/program.h"
#include "test_support.h"

namespace lumen {
namespace {

constexpr const char* kNoRunner = "This system cannot run native actions.";

// An identifier of the test's own, so the single-instance guard never meets a Lumen running on this machine.
std::string test_identifier() {
  return "com.kestrow.lumen.hoststest" + std::to_string(platform::current_process_id());
}

kernel::Reply call(kernel::Backend& backend, const std::string& name, const std::string& args_json) {
  auto parsed =
      kernel::parse_call(R"({"id":1,"cmd":)" + common::quote(name) + R"(,"args":)" + args_json + "}");
  if (!parsed) return std::unexpected(parsed.error().second);
  std::promise<kernel::Reply> answer;
  auto future = answer.get_future();
  backend.dispatch(std::move(*parsed),
                   [&answer](const kernel::Call&, kernel::Reply r) { answer.set_value(r); });
  return future.get();
}

class HostAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = testing::make_temp_folder();
#ifndef _WIN32
    // The Linux host keeps its instance lock and tray icon under the runtime folder.
    setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    std::filesystem::create_directories(folder / "runtime");
#endif
    options.data_dir = platform::path_to_utf8(folder / "data");
    options.memory_keys = true;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  std::filesystem::path folder;
  hosts::StartOptions options;
};

TEST_F(HostAssembly, EveryHostHandsItsBackendACompletePlatformThatReachesTheScriptRunner) {
  std::istringstream no_input;
  std::FILE* headless_out = std::tmpfile();
  ASSERT_NE(headless_out, nullptr);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<hosts::Host>()> make;
  };
  const std::vector<Case> cases = {
      {"desktop", [] { return hosts::make_desktop_host(hosts::DesktopOptions{}, test_identifier()); }},
      {"headless",
       [&] { return hosts::make_headless_host(hosts::HeadlessOptions{}, no_input, headless_out); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<hosts::Host> host = c.make();
    auto assembled = host->assemble(options);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().reason;

    platform::Platform& p = host->platform();
    EXPECT_TRUE(hosts::check_platform(p).has_value());
    EXPECT_EQ(p.data_folder, folder / "data");
    for (const bool present : {p.credentials != nullptr, p.launcher != nullptr, p.processes != nullptr,
                               p.events != nullptr, p.window != nullptr, p.displays != nullptr,
                               p.shortcuts != nullptr, p.file_dialog != nullptr, p.tray != nullptr}) {
      EXPECT_TRUE(present);
    }
    ASSERT_NE(p.processes, nullptr);

    // The command goes through the process-wide runner the backend configured; it answers as a runner given
    // this platform's launcher and child answers (this machine may have no native child to start: then both
    // carry the same system sentence).
    auto& runner = native::script_runner();
    runner.time_limit = std::chrono::seconds(20);
    auto reply = call(host->backend(), "native_action", R"({"action":"copy","text":"","target":null})");
    common::JsonDocument request(rapidjson::kObjectType);
    auto& a = request.GetAllocator();
    request.AddMember("action", "copy", a);
    request.AddMember("hwnd", 0, a);
    request.AddMember("target", common::JsonValue(), a);
    request.AddMember("text", "", a);
    native::Runner direct(p.processes.get(), native::native_program());
    direct.time_limit = runner.time_limit;
    auto expected = direct.run_script(request);
    EXPECT_FALSE(!reply && reply.error() == kNoRunner);
    if (!expected) {
      EXPECT_EQ(reply, expected);
    }
  }
  std::fclose(headless_out);
}

// A host that leaves out one service; it records what the start-up did with it.
class IncompleteHost : public hosts::Host {
 public:
  IncompleteHost() : Host(test_identifier()) {}
  std::vector<std::string> reported;
  bool page_loaded = false, loop_ran = false;

 protected:
  std::expected<void, hosts::StartFailure> create_ui_impl() override {
    auto& p = platform();
    p.events = std::make_unique<platform::fake::RecordingEvents>();
    p.window = std::make_unique<platform::fake::FakeWindow>();
    p.displays = std::make_unique<platform::fake::FakeDisplays>();
    p.shortcuts = std::make_unique<platform::fake::FakeShortcuts>();
    return {};  // no file dialog
  }
  std::expected<void, hosts::StartFailure> load_page_impl() override {
    page_loaded = true;
    return {};
  }
  int run_event_loop_impl() override {
    loop_ran = true;
    return 0;
  }
  void quit_impl(int) override {}
  void report_failure_impl(const std::string& reason) override { reported.push_back(reason); }
};

TEST_F(HostAssembly, APlatformMissingAServiceIsRefusedAtStartWithOneSentence) {
  IncompleteHost host;
  EXPECT_EQ(host.run(options), 1);
  EXPECT_EQ(host.reported,
            std::vector<std::string>{"This platform offers no file dialog, which choose_files needs."});
  EXPECT_FALSE(host.page_loaded);
  EXPECT_FALSE(host.loop_ran);
}

TEST(CheckPlatform, NamesTheMissingServiceAndACommandThatNeedsIt) {
  const std::vector<std::pair<std::function<void(platform::Platform&)>, std::string>> cases = {
      {[](platform::Platform& p) { p.credentials.reset(); }, "credential store, which save_key"},
      {[](platform::Platform& p) { p.launcher.reset(); }, "link launcher, which open_link"},
      {[](platform::Platform& p) { p.processes.reset(); }, "process launcher, which native_action"},
      {[](platform::Platform& p) { p.events.reset(); }, "event channel to the page, which generate"},
      {[](platform::Platform& p) { p.window.reset(); }, "window, which resize"},
      {[](platform::Platform& p) { p.displays.reset(); }, "display list, which displays"},
      {[](platform::Platform& p) { p.shortcuts.reset(); }, "shortcut facility, which set_context_shortcut"},
      {[](platform::Platform& p) { p.file_dialog.reset(); }, "file dialog, which choose_files"},
  };
  for (const auto& [remove, named] : cases) {
    platform::Platform p = platform::fake::make_fake_platform("unused");
    p.processes = platform::make_system_process_launcher();
    ASSERT_TRUE(hosts::check_platform(p).has_value());
    remove(p);
    auto checked = hosts::check_platform(p);
    ASSERT_FALSE(checked.has_value()) << named;
    EXPECT_EQ(checked.error(), "This platform offers no " + named + " needs.");
  }
  // The tray, the foreground watcher's service and the event-loop runner are no command's: a platform without
  // them still starts.
  platform::Platform p = platform::fake::make_fake_platform("unused");
  p.processes = platform::make_system_process_launcher();
  p.tray.reset();
  p.foreground.reset();
  EXPECT_TRUE(hosts::check_platform(p).has_value());
}

}  // namespace
}  // namespace lumen
