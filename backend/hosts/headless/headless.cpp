#include "hosts/headless/headless.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "hosts/common/bridge_core.h"
#include "kernel/runtime.h"
#include "platform/fake/fake_platform.h"
#include "platform/program.h"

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
    writer_.write(event_message(name, payload_json));
  }

 private:
  LineWriter& writer_;
};

// Reads the input a line at a time, each read going straight into the line being built. A save carries the
// whole history on one line, tens of megabytes: std::getline through a stream's small buffer copies it
// several times over and grows it by doubling, which costs more than the save's own work.
constexpr std::size_t kBlock = std::size_t{1} << 20;

class LineReader {
 public:
  // Reads at most the given count into the buffer, waiting only until there is something: the count, 0 at the
  // end, -1 on an error.
  using Source = std::function<std::ptrdiff_t(char*, std::size_t)>;

  explicit LineReader(Source source) : source_(std::move(source)) {}

  // The next line without its '\n'; false at the end of the input.
  bool next(std::string& line) {
    line = std::string();
    const char* carried = carry_.data() + carry_at_;
    const std::size_t carried_size = carry_.size() - carry_at_;
    if (const auto* newline = static_cast<const char*>(std::memchr(carried, '\n', carried_size))) {
      line.assign(carried, static_cast<std::size_t>(newline - carried));
      carry_at_ += line.size() + 1;
      return true;
    }
    // A line as long as the last long one is likely (each save is about as large as the one before).
    line.reserve(std::max(kBlock, last_size_ + last_size_ / 8) + carried_size);
    line.assign(carried, carried_size);
    carry_.clear();
    carry_at_ = 0;
    for (;;) {
      if (line.capacity() - line.size() < kBlock / 2) line.reserve(line.capacity() * 2);
      const std::size_t at = line.size();
      std::ptrdiff_t got = 0;
      line.resize_and_overwrite(line.capacity(), [&](char* data, std::size_t size) {
        got = source_(data + at, size - at);
        return at + static_cast<std::size_t>(std::max<std::ptrdiff_t>(got, 0));
      });
      if (got <= 0) return !line.empty();
      if (const auto* newline = static_cast<const char*>(std::memchr(line.data() + at, '\n', got))) {
        const std::size_t end = static_cast<std::size_t>(newline - line.data());
        carry_.assign(line, end + 1);
        line.resize(end);
        last_size_ = end;
        return true;
      }
    }
  }

 private:
  Source source_;
  std::string carry_;  // read past the end of the last line
  std::size_t carry_at_ = 0, last_size_ = 0;
};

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
      window->frame_ = {first.bounds.x, first.bounds.y,
                        static_cast<int32_t>(std::lround(platform::kMinWindowWidth * first.scale)),
                        static_cast<int32_t>(std::lround(platform::kMinWindowHeight * first.scale))};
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
    kernel::Backend& backend = this->backend();
    // Standard input is read without a stream's buffer between it and the line; other streams (tests) through
    // their buffers, without waiting for more than they hold.
    std::istream& in = in_;
    LineReader lines(&in == &std::cin ? LineReader::Source(platform::read_standard_input)
                                      : [&in](char* data, std::size_t size) -> std::ptrdiff_t {
      std::streambuf& buffer = *in.rdbuf();
      if (buffer.sgetc() == std::char_traits<char>::eof()) return 0;
      const std::streamsize ready = std::max<std::streamsize>(buffer.in_avail(), 1);
      return buffer.sgetn(data, std::min<std::streamsize>(ready, static_cast<std::streamsize>(size)));
    });
    // No document can write to standard input, so no message has an origin to check. A file drop on the
    // window, for tests that play the page of a desktop host, is the host message
    // {"host":"drop","paths":[...]}: take_dropped then answers those paths.
    BridgeCore core(backend, std::string(), BridgeCore::Glue{});
    const ReplyTo reply_to{
        [this](const Answer& answer) { writer_.write(answer_message(answer.id_json, answer.reply)); },
        TakesParts::None};
    std::string line;
    while (lines.next(line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      core.receive(Incoming{std::move(line), std::nullopt, nullptr}, reply_to);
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
