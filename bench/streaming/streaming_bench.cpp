// Streaming cost, end to end: the real headless program against a local server that streams small
// OpenAI-style deltas. Reports the program's CPU time per delta (its rusage, less a session that streams
// nothing) and the delay from the server's write of each delta to its event line on the program's output.
//
//   streaming_bench [path/to/lumen] [deltas]
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Measures the program from outside: main runs the HTTP server on a thread of this process, and
// run_session spawns the program and talks to it through pipes on its standard input and output.
// The scenario index travels to the server inside the model name, and each write time travels back
// inside the delta's text, so serve and run_session need no shared variables. Both ends read the
// same steady clock, which makes the two times comparable. The empty scenario has to run first,
// because its CPU time is subtracted from the others.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One stream as the server plays it; its position in main's vector is the number the model name
// carries.
struct Scenario {
  int deltas = 0;
  std::chrono::microseconds interval{0};  // zero: as fast as the server can write
};

// What one session yields. `ok` starts false, so a return before the reply arrives counts as a
// failure.
struct Result {
  int received = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::vector<double> delays_us;
  bool ok = false;
};

// The delta of each write carries the moment it was written; the model name selects the scenario.
void serve(httplib::Server& server, const std::vector<Scenario>& scenarios) {
  server.Post("/v1/chat/completions", [&scenarios](const httplib::Request& req, httplib::Response& res) {
    // The pattern is 10 characters long, so at + 10 is the first digit after the s: "model":"s2"
    // gives 2, and stoi stops at the closing quote. The match needs JSON without a space after the
    // colon.
    const auto at = req.body.find(R"("model":"s)");
    const Scenario scenario = scenarios.at(std::stoi(req.body.substr(at + 10)));
    // The scenario is captured by value because the provider runs after this handler has returned.
    res.set_chunked_content_provider("text/event-stream", [scenario](size_t, httplib::DataSink& sink) {
      char line[160];
      auto next = Clock::now();
      for (int i = 0; i < scenario.deltas; ++i) {
        if (scenario.interval.count() > 0) {
          // The deadline advances from the previous deadline, not from the current time, so one
          // late write does not push back the rest. Spinning avoids the wake-up delay of a sleep,
          // and its CPU time falls on this process, not on the measured child.
          next += scenario.interval;
          while (Clock::now() < next) {
          }
        }
        // The fixed text takes 121 characters and a 64-bit number at most 20, so a line fits the
        // 160 bytes. The blank line at the end closes the event.
        const int length = std::snprintf(
            line, sizeof line,
            "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
            "{\"content\":\"t%lld \"},\"finish_reason\":null}]}\n\n",
            static_cast<long long>(now_ns()));
        // A failed write means the client is gone; false ends the stream.
        if (!sink.write(line, static_cast<size_t>(length))) return false;
      }
      sink.write("data: [DONE]\n\n", 14);
      sink.done();
      return true;
    });
  });
}

// One program run: stores a key, runs one generation of `scenario_index`, ends its input and waits for it.
Result run_session(const std::string& lumen, const std::string& base, int scenario_index) {
  Result result;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child drops the original descriptors after the two dup2 steps. If it kept its copy of
  // in[1], it would never see the end of its own input.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  const auto data_dir =
      std::filesystem::temp_directory_path() / ("lumen-bench-" + std::to_string(::getpid()));
  const std::string dir = data_dir.string();
  std::vector<char*> argv = {const_cast<char*>(lumen.c_str()),
                             const_cast<char*>("--headless"),
                             const_cast<char*>("--data-dir"),
                             const_cast<char*>(dir.c_str()),
                             const_cast<char*>("--keys"),
                             const_cast<char*>("memory"),
                             nullptr};
  // The added variables precede the inherited ones, so a lookup that takes the first match, as
  // glibc's getenv does, finds these.
  std::vector<std::string> env_text = {"LUMEN_OPENAI_BASE_URL=" + base + "/v1", "no_proxy=127.0.0.1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, since growing the vector would move its
  // strings.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes a path and does not search PATH; it returns an error number, not -1.
  if (posix_spawn(&pid, lumen.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) return result;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  // One call per line. The key is saved before the generation that uses it, and index 1 becomes
  // the model name "s1".
  const std::string calls =
      R"({"id":1,"cmd":"save_key","args":{"provider":"openai","key":"bench-key"}})"
      "\n"
      R"({"id":2,"cmd":"generate","args":{"id":"g","provider":"openai","endpoint":"","model":"s)" +
      std::to_string(scenario_index) +
      R"(","messages":[{"text":"go"}],"system":""}})"
      "\n";
  const auto started = Clock::now();
  if (::write(in[1], calls.data(), calls.size()) != static_cast<ssize_t>(calls.size())) return result;

  std::string pending;
  std::vector<char> buffer(1 << 16);
  bool answered = false;
  // Runs until the reply to call 2; end of output or a read error leaves `ok` false.
  while (!answered) {
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    // Taken once per read and before parsing, so this loop's own work stays out of the delay.
    // Lines that arrive in one read share the time.
    const int64_t arrived = now_ns();
    pending.append(buffer.data(), static_cast<size_t>(n));
    size_t start = 0, lf;
    while ((lf = pending.find('\n', start)) != std::string::npos) {
      const std::string_view line(pending.data() + start, lf - start);
      start = lf + 1;
      if (line.starts_with(R"({"event":"generation-delta")")) {
        const auto t = line.find("\"text\":\"t");
        if (t == std::string_view::npos) continue;
        // The pattern is 9 characters long, so t + 9 is the first digit; atoll stops at the space
        // after the number.
        const long long sent = std::atoll(std::string(line.substr(t + 9, 24)).c_str());
        result.delays_us.push_back(static_cast<double>(arrived - sent) / 1000.0);
        // Counts lines, not deltas: if two deltas were merged into one line, the total would fall
        // short and main would report the scenario as failed.
        ++result.received;
      } else if (line.starts_with(R"({"id":2,)")) {
        result.ok = line == R"({"id":2,"ok":null})";
        if (!result.ok)
          std::fprintf(stderr, "generate answered: %.*s\n", static_cast<int>(line.size()), line.data());
        answered = true;
      }
    }
    // Removes the finished lines and keeps a partial last one for the next read. The views into
    // `pending` are dead from here on.
    pending.erase(0, start);
  }
  // Wall time stops at the reply, while the CPU time below also covers the program's exit.
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(in[1]);
  // The input is closed before the wait because its end is what tells the program to quit. wait4
  // reports this child alone, where RUSAGE_CHILDREN would add up all earlier sessions.
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ::close(out[0]);
  std::filesystem::remove_all(data_dir);
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return result;
}

// Takes a copy because it sorts. With 4 values, p = 0.5 picks index 2, and p = 1.0 gives 4, which
// is clamped to 3, the maximum.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string lumen = argc > 1 ? argv[1] : LUMEN_PROGRAM;
  const int deltas = argc > 2 ? std::atoi(argv[2]) : 20'000;
  // Declared before the server, whose handler holds a reference to it. With the default 20,000
  // deltas the paced stream has 5,000, one second at 200 µs each.
  const std::vector<Scenario> scenarios = {
      {0, {}},                                      // baseline: start-up, key, one empty stream
      {deltas, {}},                                 // burst: as fast as the server can write
      {deltas / 4, std::chrono::microseconds(200)}  // paced: one delta every 200 µs
  };

  httplib::Server server;
  serve(server, scenarios);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  run_session(lumen, base, 0);  // warm the page cache and the loader
  double baseline = 0;
  // Mean of three sessions, each adding a third.
  for (int i = 0; i < 3; ++i) baseline += run_session(lumen, base, 0).cpu_seconds / 3;
  std::printf("baseline session (no deltas): %.2f ms CPU\n", baseline * 1e3);

  int failures = 0;
  for (size_t index = 1; index < scenarios.size(); ++index) {
    const Scenario& s = scenarios[index];
    const Result r = run_session(lumen, base, static_cast<int>(index));
    // A short count fails the scenario even when the reply was ok; the next scenario still runs.
    if (!r.ok || r.received != s.deltas) {
      std::printf("scenario %zu failed: %d of %d deltas, answer %s\n", index, r.received, s.deltas,
                  r.ok ? "ok" : "not ok");
      ++failures;
      continue;
    }
    // With 0.53 s used, a baseline of 0.03 s and 20,000 deltas this gives 25 µs.
    const double cpu_per_delta_us = (r.cpu_seconds - baseline) / s.deltas * 1e6;
    std::printf(
        "%-6s %6d deltas in %7.1f ms wall | backend CPU %6.2f µs/delta (%.1f ms total) | "
        "write→line delay median %7.1f µs, p99 %8.1f µs, max %8.1f µs\n",
        s.interval.count() == 0 ? "burst" : "paced", s.deltas, r.wall_seconds * 1e3, cpu_per_delta_us,
        r.cpu_seconds * 1e3, percentile(r.delays_us, 0.5), percentile(r.delays_us, 0.99),
        percentile(r.delays_us, 1.0));
  }
  // stop makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  listener.join();
  return failures == 0 ? 0 : 1;
}
