// save_state and load_state through the real command path on generated documents of 1, 10 and 40 MB, each
// measured beside the I/O floor of the same run:
//   save floor: write the same bytes to a new file with the same flushing, copy the old file to the backup,
//               rename, flush the folder;
//   load floor: read the file and copy its bytes once.
// Timings are medians of interleaved runs; the page cache is warm for both sides alike.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "hosts/common/commands.h"
#include "kernel/backend.h"
#include "platform/fake/fake_platform.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A document shaped like the page's: members in the page's order (not sorted), conversations with messages in
// several scripts, and image attachments as Base64 that make up most of the bytes.
std::string make_document(size_t target_bytes, std::mt19937& rng) {
  static const char* texts[] = {
      "Can you explain how photosynthesis turns light into chemical energy?",
      "Voici la démonstration : soit $f(x) = x^2$, alors $f'(x) = 2x$.",
      "Die Ableitung von $\\\\sin x$ ist $\\\\cos x$ — schön, oder?",
      "二次方程式の解の公式は $x = \\\\frac{-b \\\\pm \\\\sqrt{b^2-4ac}}{2a}$ です。",
      "```python\\nfor i in range(10):\\n    print(i ** 2)\\n```\\nThis prints the squares 😀.",
  };
  std::string doc = R"({"version":1,"current":"c-0","conversations":[)";
  std::uniform_int_distribution<int> byte(0, 255);
  int conversation = 0;
  while (doc.size() < target_bytes) {
    if (conversation > 0) doc += ',';
    doc += R"({"id":"c-)" + std::to_string(conversation) + R"(","title":"Homework )" +
           std::to_string(conversation) + R"(","updated":17330000)" + std::to_string(conversation) +
           R"(,"draft":"","attachments":[],"messages":[)";
    for (int m = 0; m < 12; ++m) {
      if (m > 0) doc += ',';
      const bool user = m % 2 == 0;
      doc += R"({"id":"m-)" + std::to_string(conversation) + "-" + std::to_string(m) + R"(","role":")" +
             (user ? "user" : "assistant") + R"(","text":")" + texts[(conversation + m) % 5] +
             R"(","status":"complete","attachments":[)";
      if (user && m % 4 == 0) {
        std::string image(48 * 1024, '\0');
        for (auto& c : image) c = static_cast<char>(byte(rng));
        doc += R"({"id":"a-)" + std::to_string(conversation) + "-" + std::to_string(m) +
               R"(","name":"page.png","mime":"image/png","data":")" + lumen::common::base64_encode(image) +
               "\"}";
      }
      doc += "]}";
    }
    doc += "]}";
    ++conversation;
  }
  doc +=
      R"(],"settings":{"provider":"openai","models":{"openai":"gpt-4o-mini"},"endpoints":{"ollama":"http://localhost:11434","lmstudio":"http://localhost:1234"},"openOnHover":true,"openDelay":0.2,"closeOnLeave":true,"closeDelay":1,"hideIdle":false,"contextShortcut":true,"display":-1,"language":"Automatic","reduceMotion":false}})";
  return doc;
}

lumen::kernel::Reply run(lumen::kernel::Backend& backend, std::string text) {
  auto call = lumen::kernel::parse_call(std::move(text));
  if (!call) return std::unexpected(call.error().second);
  lumen::kernel::Reply answer;
  backend.dispatch(std::move(*call),
                   [&](const lumen::kernel::Call&, lumen::kernel::Reply r) { answer = std::move(r); });
  return answer;
}

void write_durably(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fdatasync(fd) != 0) {
    std::perror("floor write");
    std::exit(1);
  }
  ::close(fd);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(fd);
  ::close(fd);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lumen-state-bench";
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::mt19937 rng(42);

  std::printf("%-6s %10s %10s %7s   %10s %10s %7s\n", "size", "save ms", "floor ms", "ratio", "load ms",
              "floor ms", "ratio");
  for (const size_t mb : {1, 10, 40}) {
    const fs::path data = folder / ("data-" + std::to_string(mb));
    auto platform = lumen::platform::fake::make_fake_platform(data);
    lumen::hosts::CommandState state(platform);
    lumen::kernel::Backend backend(platform);
    lumen::hosts::register_all_commands(backend, state);
    const std::string document = make_document(mb << 20, rng);
    const std::string envelope = R"({"id":1,"cmd":"save_state","args":{"state":)" + document + "}}";

    // Two saves so that the measured ones replace an existing file and refresh an existing backup.
    for (int i = 0; i < 2; ++i) {
      if (auto r = run(backend, envelope); !r) {
        std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
        return 1;
      }
    }
    const std::string sorted = read_all(data / "state.json");
    write_durably(data / "floor.json", sorted);

    const int rounds = mb >= 40 ? 11 : mb >= 10 ? 15 : 31;
    std::vector<double> save, save_floor, load, load_floor;
    for (int i = 0; i < rounds; ++i) {
      std::string copy = envelope;  // what the host holds when the message arrives
      auto start = Clock::now();
      auto r = run(backend, std::move(copy));
      save.push_back(ms_since(start));
      if (!r) return 1;

      start = Clock::now();
      write_durably(data / "floor.tmp", sorted);
      fs::copy_file(data / "floor.json", data / "floor.backup.json", fs::copy_options::overwrite_existing);
      fs::rename(data / "floor.tmp", data / "floor.json");
      sync_folder(data);
      save_floor.push_back(ms_since(start));

      start = Clock::now();
      auto loaded = run(backend, R"({"id":2,"cmd":"load_state","args":{}})");
      load.push_back(ms_since(start));
      if (!loaded || loaded->size() != sorted.size()) {
        std::fprintf(stderr, "load answered something else\n");
        return 1;
      }

      start = Clock::now();
      std::string bytes = read_all(data / "state.json");
      std::string once(bytes.size(), '\0');
      std::memcpy(once.data(), bytes.data(), bytes.size());
      load_floor.push_back(ms_since(start));
      if (once.size() != sorted.size()) return 1;
    }
    const double s = median(save), sf = median(save_floor), l = median(load), lf = median(load_floor);
    std::printf("%3zu MB %10.1f %10.1f %6.2fx   %10.1f %10.1f %6.2fx\n", mb, s, sf, s / sf, l, lf, l / lf);
  }
  fs::remove_all(folder);
  std::printf("targets: save <= 1.0x its floor, load <= 2.0x its floor\n");
  return 0;
}
