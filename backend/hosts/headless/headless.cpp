#include "hosts/headless/headless.h"

#include <mutex>

#include "main/backend.h"
#include "platform/credential_store_factory.h"
#include "platform/data_folder.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/file_io.h"

namespace lumen::main {
namespace {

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

std::string answer_line(const std::string& id_json, const Reply& reply) {
  if (reply) return "{\"id\":" + id_json + ",\"ok\":" + *reply + "}";
  return "{\"id\":" + id_json + ",\"error\":" + common::quote(reply.error()) + "}";
}

}  // namespace

int run_headless(const HeadlessOptions& options, std::istream& in, std::FILE* out) {
  LineWriter writer(out);
  // Through the platform: on Windows a path built straight from char text would use the ANSI code page.
  std::filesystem::path folder = platform::path_from_utf8(options.data_dir);
  if (folder.empty()) {
    auto found = platform::default_data_folder();
    if (!found) {
      writer.write("{\"event\":\"fatal\",\"payload\":" + common::quote(found.error()) + "}");
      return 1;
    }
    folder = *found;
  }
  platform::Platform p = platform::fake::make_fake_platform(folder);
  if (!options.displays.empty()) {
    auto displays = platform::fake::parse_display_spec(options.displays);
    if (!displays) {
      writer.write("{\"event\":\"fatal\",\"payload\":" + common::quote(displays.error()) + "}");
      return 2;
    }
    // The window starts on the primary display at its configured size, as the desktop host's does.
    const auto& first = displays->front();
    static_cast<platform::fake::FakeWindow&>(*p.window).frame_ = {
        first.bounds.x, first.bounds.y, static_cast<int32_t>(760 * first.scale + 0.5),
        static_cast<int32_t>(650 * first.scale + 0.5)};
    static_cast<platform::fake::FakeDisplays&>(*p.displays).displays = std::move(*displays);
  }
  p.events = std::make_unique<LineEvents>(writer);
  p.launcher = platform::make_system_launcher();
  p.processes = platform::make_system_process_launcher();
  if (!options.memory_keys) p.credentials = platform::make_system_credential_store();

  {
    Backend backend(p);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto call = parse_call(std::move(line));
      line = std::string();
      if (!call) {
        writer.write(answer_line(call.error().first, std::unexpected(call.error().second)));
        continue;
      }
      backend.dispatch(std::move(*call),
                       [&writer](const Call& c, Reply reply) { writer.write(answer_line(c.id_json, reply)); });
    }
  }  // the backend waits for its tasks here
  return 0;
}

}  // namespace lumen::main
