#include "hosts/headless/headless.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "main/backend.h"
#include "platform/credential_store_factory.h"
#include "platform/data_folder.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/file_io.h"
#include "platform/program.h"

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

// Reads the input a line at a time, each read going straight into the line being built. A save carries the whole
// history on one line, tens of megabytes: std::getline through a stream's small buffer copies it several times
// over and grows it by doubling, which costs more than the save's own work.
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
    // Standard input is read without a stream's buffer between it and the line; other streams (tests) through
    // their buffers, without waiting for more than they hold.
    LineReader lines(&in == &std::cin ? LineReader::Source(platform::read_standard_input)
                                      : [&in](char* data, std::size_t size) -> std::ptrdiff_t {
                                          std::streambuf& buffer = *in.rdbuf();
                                          if (buffer.sgetc() == std::char_traits<char>::eof()) return 0;
                                          const std::streamsize ready = std::max<std::streamsize>(buffer.in_avail(), 1);
                                          return buffer.sgetn(data, std::min<std::streamsize>(
                                                                        ready, static_cast<std::streamsize>(size)));
                                        });
    std::string line;
    while (lines.next(line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto call = parse_call(std::move(line));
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
