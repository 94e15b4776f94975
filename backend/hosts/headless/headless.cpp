#include "hosts/headless/headless.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

#include <ext/stdio_filebuf.h>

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

// Reads the input a line at a time straight out of the stream's buffer, a large block per read. A save carries
// the whole history on one line, tens of megabytes: std::getline grows its string a character run at a time and
// copies it on every doubling, which costs several times what the save's own work does.
constexpr std::size_t kBlock = std::size_t{1} << 20;

class LineReader {
 public:
  explicit LineReader(std::streambuf& in) : in_(in), block_(kBlock, '\0') {}

  // The next line without its '\n'; false at the end of the input.
  bool next(std::string& line) {
    line = std::string();
    // A line as long as the last long one is likely (each save is about as large as the one before).
    if (last_size_ > block_.size()) line.reserve(last_size_ + last_size_ / 8);
    for (;;) {
      if (at_ < end_) {
        const char* start = block_.data() + at_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
        const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - start) : end_ - at_;
        line.append(start, take);
        at_ += take;
        if (newline != nullptr) {
          ++at_;
          last_size_ = line.size();
          return true;
        }
      }
      if (in_.sgetc() == std::char_traits<char>::eof()) return !line.empty();
      const std::streamsize ready = std::max<std::streamsize>(in_.in_avail(), 1);
      at_ = 0;
      end_ = static_cast<std::size_t>(
          in_.sgetn(block_.data(), std::min<std::streamsize>(ready, static_cast<std::streamsize>(block_.size()))));
    }
  }

 private:
  std::streambuf& in_;
  std::string block_;
  std::size_t at_ = 0, end_ = 0, last_size_ = 0;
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
    // Standard input is read through a buffer of its own: the stream's own reads a few kilobytes at a time, and
    // every read of a pipe is a hand-over between the writer and this process.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> standard_input;
    if (&in == &std::cin) standard_input = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(0, std::ios::in, kBlock);
    LineReader lines(standard_input ? *standard_input : *in.rdbuf());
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
