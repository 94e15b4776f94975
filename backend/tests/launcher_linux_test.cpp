// The Linux link launcher against stand-in xdg-open scripts on PATH: what the student is told when no browser
// takes the link, and that no xdg-open is left behind as a zombie, however it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/launcher.h"

namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("lumen-launcher-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (folder_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(folder_);
  }

  // An xdg-open that runs `body` (sh), with the address in $1.
  void opener(const std::string& body) {
    const fs::path script = folder_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
  }

  // Children of this process that have ended and wait to be collected.
  static int zombies() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
          state == 'Z') {
        ++count;
      }
    }
    return count;
  }

  fs::path folder_;
  std::string saved_path_;
  lumen::platform::linux_::DesktopLauncher launcher_;
};

TEST_F(Launcher, EachEndOfXdgOpenIsToldAsOneSentenceAndReaped) {
  struct Case {
    const char* body;
    const char* expected;  // nullptr: opened
  };
  const Case cases[] = {
      {"echo \"$1\" > \"$(dirname \"$0\")/opened\"; exit 0", nullptr},
      {"exit 3", "No web browser could be started to open the link: none is set up on this computer."},
      {"exit 4", "The web browser could not open the link."},
      {"exit 1", "The link could not be opened: xdg-open ended with status 1."},
      {"kill -9 $$", "The link could not be opened: xdg-open was stopped by signal 9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    opener(c.body);
    auto opened = launcher_.open_url("https://example.org/photosynthesis?a=1&b=2");
    if (c.expected == nullptr) {
      ASSERT_TRUE(opened) << opened.error();
      std::ifstream got(folder_ / "opened");
      std::string line;
      std::getline(got, line);
      EXPECT_EQ(line, "https://example.org/photosynthesis?a=1&b=2");
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.expected);
    }
    EXPECT_EQ(zombies(), 0);
  }
}

TEST_F(Launcher, MissingXdgOpenIsAFailure) {
  ::setenv("PATH", folder_.c_str(), 1);
  auto opened = launcher_.open_url("https://example.org/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No web browser could be started to open the link: xdg-open is missing.");
}

// A browser that xdg-open runs in its own foreground keeps running: the link is taken, and the process is
// collected whenever it ends.
TEST_F(Launcher, ABrowserStillRunningHasTheLinkAndIsReapedWhenItEnds) {
  const fs::path gate = folder_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  opener("read line < \"$(dirname \"$0\")/gate\"; exit 0");
  ASSERT_TRUE(launcher_.open_url("https://example.org/"));
  std::ofstream(gate) << "end\n";  // blocks until the stand-in has the fifo open, then lets it end
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A zombie shows for the moment between its end and its collection; it must not stay.
  while (zombies() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zombies(), 0);
}

}  // namespace
