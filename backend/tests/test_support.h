// Shared fixtures: a fresh temporary folder per test and a backend on the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "hosts/common/commands.h"
#include "kernel/backend.h"
#include "platform/fake/fake_platform.h"
#include "platform/memory_credential_store.h"
#include "platform/program.h"

namespace lumen::testing {

inline std::filesystem::path make_temp_folder() {
  std::random_device rd;
  auto path =
      std::filesystem::temp_directory_path() / ("lumen-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
  return path;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The member the script runner adds to every request it sends: this process's id.
inline std::string own_pid_member() {
  return "\"lumenPid\":" + std::to_string(platform::current_process_id());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = make_temp_folder();
    data = folder / "data";
    platform = platform::fake::make_fake_platform(data);
    make_backend();
  }
  void TearDown() override {
    backend.reset();
    commands.reset();
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // A backend with the program's commands over `platform` as it is now, replacing any earlier one.
  void make_backend() {
    backend.reset();
    commands = std::make_unique<hosts::CommandState>(platform);
    backend = std::make_unique<kernel::Backend>(platform);
    hosts::register_all_commands(*backend, *commands);
  }

  platform::MemoryCredentialStore& keys() {
    return static_cast<platform::MemoryCredentialStore&>(*platform.credentials);
  }
  platform::fake::RecordingLauncher& launcher() {
    return static_cast<platform::fake::RecordingLauncher&>(*platform.launcher);
  }

  // Sends one call the way a host does and waits for its answer.
  kernel::Reply call(const std::string& name, const std::string& args_json = "{}") {
    auto parsed =
        kernel::parse_call(R"({"id":1,"cmd":)" + common::quote(name) + R"(,"args":)" + args_json + "}");
    if (!parsed) return std::unexpected(parsed.error().second);
    std::promise<kernel::Reply> answer;
    auto future = answer.get_future();
    backend->dispatch(std::move(*parsed),
                      [&answer](const kernel::Call&, kernel::Reply r) { answer.set_value(r); });
    return future.get();
  }

  std::filesystem::path folder, data;
  platform::Platform platform;
  // Declared before the backend: its tasks read it.
  std::unique_ptr<hosts::CommandState> commands;
  std::unique_ptr<kernel::Backend> backend;
};

}  // namespace lumen::testing
