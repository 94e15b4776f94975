#include "hosts/headless/headless.h"

#include <mutex>

#include "common/json.h"
#include "platform/fake/fake_platform.h"

namespace lumen::hosts::headless {
namespace {

namespace fake = platform::fake;

// One line per answer or event; the lock keeps lines from tasks and the reader whole.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class LineEvents : public platform::EventSink {
 public:
  explicit LineEvents(LineWriter& writer) : writer_(writer) {}
  void emit(std::string_view name, std::string payload_json) override {
    writer_.write("{\"event\":" + common::quote(name) + ",\"payload\":" + payload_json + "}");
  }

 private:
  LineWriter& writer_;
};

std::string answer_line(const std::string& id_json, const main::Reply& reply) {
  if (reply) return "{\"id\":" + id_json + ",\"ok\":" + *reply + "}";
  return "{\"id\":" + id_json + ",\"error\":" + common::quote(reply.error()) + "}";
}

// The window-system services are fakes (there is no desktop to show anything on); files, keys, links and
// child processes are the system's, as in the desktop hosts.
class HeadlessHost : public Host {
 public:
  HeadlessHost(const HeadlessOptions& options, std::istream& in, std::FILE* out)
      : displays_(options.displays), in_(in), writer_(out) {}

 protected:
  std::expected<void, StartFailure> create_ui_impl() override {
    platform::Platform& p = platform();
    auto window = std::make_unique<fake::FakeWindow>();
    auto displays = std::make_unique<fake::FakeDisplays>();
    if (!displays_.empty()) {
      auto parsed = fake::parse_display_spec(displays_);
      if (!parsed) return std::unexpected(StartFailure{parsed.error(), 2});
      // The window starts on the primary display at its configured size, as the desktop host's does.
      const auto& first = parsed->front();
      window->frame_ = {first.bounds.x, first.bounds.y, static_cast<int32_t>(760 * first.scale + 0.5),
                        static_cast<int32_t>(650 * first.scale + 0.5)};
      displays->displays = std::move(*parsed);
    }
    p.window = std::move(window);
    p.displays = std::move(displays);
    p.events = std::make_unique<LineEvents>(writer_);
    p.shortcuts = std::make_unique<fake::FakeShortcuts>();
    p.file_dialog = std::make_unique<fake::FakeFileDialog>();
    p.tray = std::make_unique<fake::FakeTray>();
    return {};
  }

  int run_event_loop_impl() override {
    main::Backend& backend = this->backend();
    std::string line;
    while (std::getline(in_, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto call = main::parse_call(std::move(line));
      line = std::string();
      if (!call) {
        writer_.write(answer_line(call.error().first, std::unexpected(call.error().second)));
        continue;
      }
      backend.dispatch(std::move(*call), [this](const main::Call& c, main::Reply reply) {
        writer_.write(answer_line(c.id_json, reply));
      });
    }
    // Answers of running tasks still go out before the program ends.
    backend.wait_for_tasks();
    return 0;
  }

  // Nothing chooses the tray's quit entry here; the loop ends with its input.
  void quit_impl(int) override {}

  void report_failure_impl(const std::string& reason) override {
    writer_.write("{\"event\":\"fatal\",\"payload\":" + common::quote(reason) + "}");
  }

 private:
  std::string displays_;
  std::istream& in_;
  LineWriter writer_;
};

}  // namespace
}  // namespace lumen::hosts::headless

namespace lumen::hosts {

std::unique_ptr<Host> make_headless_host(const HeadlessOptions& options, std::istream& in, std::FILE* out) {
  return std::make_unique<headless::HeadlessHost>(options, in, out);
}

}  // namespace lumen::hosts
