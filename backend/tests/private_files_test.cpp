// Files another local user could reach: the saved state's folder and temporary files, and the folder the
// single-instance lock and the tray icon live in. The tests run as root here and in CI, which lets them hand
// a folder to another user id; as anyone else those cases are skipped.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/crash_dumps.h"
#include "platform/linux/single_instance.h"
#include "test_support.h"

namespace lumen {
namespace {

using testing::read_text;
using testing::write_text;

constexpr uid_t kAnotherUser = 4242;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool is_link(const std::filesystem::path& path) {
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path));
}

class PrivateState : public testing::BackendTest {
 protected:
  kernel::Reply save(const std::string& state_json) {
    return call("save_state", R"({"state":)" + state_json + "}");
  }
};

TEST_F(PrivateState, TheDataFolderIsMadePrivateWithItsMissingParents) {
  // The fixture's data folder sits in a fresh temporary folder; one level more shows parents are made alike.
  platform.data_folder = folder / "share" / "com.kestrow.lumen";
  make_backend();
  ASSERT_EQ(*save(R"({"version":1})"), "null");
  EXPECT_EQ(mode_of(folder / "share"), 0700u);
  EXPECT_EQ(mode_of(platform.data_folder), 0700u);
  EXPECT_EQ(mode_of(platform.data_folder / "state.json"), 0600u);
}

// What another user could have left under the temporary file's name: a link to a file of the victim, or a
// file anyone may read. Either way the save writes a fresh private file and state.json ends up as one.
TEST_F(PrivateState, APlantedTemporaryFileIsReplacedNeverWrittenThrough) {
  std::filesystem::create_directories(data);
  write_text(folder / ".bashrc", "the victim's own file");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link to another file",
       [&] { std::filesystem::create_symlink(folder / ".bashrc", data / "state.tmp"); }},
      {"file open to everyone",
       [&] {
         write_text(data / "state.tmp", "stale");
         std::filesystem::permissions(data / "state.tmp", std::filesystem::perms(0666));
       }},
      {"dangling link", [&] { std::filesystem::create_symlink(folder / "nowhere", data / "state.tmp"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::string doc = R"({"n":)" + std::to_string(++n) + R"(,"version":1})";
    ASSERT_EQ(*save(doc), "null");
    EXPECT_EQ(read_text(folder / ".bashrc"), "the victim's own file");
    EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
    EXPECT_FALSE(is_link(data / "state.json"));
    EXPECT_EQ(mode_of(data / "state.json"), 0600u);
    EXPECT_EQ(read_text(data / "state.json"), doc);
  }
}

// Loading rewrites the backup through a temporary file of its own when it cleans a key out of it.
TEST_F(PrivateState, TheBackupsTemporaryFileOnLoadIsFreshToo) {
  std::filesystem::create_directories(data);
  write_text(folder / "victim", "untouched");
  write_text(data / "state.json", R"({"version":1})");
  write_text(data / "state.backup.json", R"({"settings":{"models":{"openai":"sk-old"}},"version":1})");
  std::filesystem::create_symlink(folder / "victim", data / "state.backup.tmp");
  ASSERT_EQ(*call("load_state"), R"({"version":1})");
  EXPECT_EQ(read_text(folder / "victim"), "untouched");
  EXPECT_FALSE(is_link(data / "state.backup.json"));
  EXPECT_EQ(mode_of(data / "state.backup.json"), 0600u);
  EXPECT_EQ(read_text(data / "state.backup.json"), R"({"settings":{"models":{}},"version":1})");
}

// A data folder prepared by someone else would leave them owning the history: it is refused, and nothing is
// written into it. One that others may change is refused the same way.
TEST_F(PrivateState, AFolderOthersControlIsRefused) {
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms(0777));
  auto open_to_all = save(R"({"version":1})");
  ASSERT_FALSE(open_to_all);
  EXPECT_EQ(open_to_all.error(),
            "Could not use the folder " + data.string() +
                ": Other users can change it. Make it private (chmod 700) and try again.");
  EXPECT_FALSE(std::filesystem::exists(data / "state.tmp"));

  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  std::filesystem::permissions(data, std::filesystem::perms(0700));
  ASSERT_EQ(::chown(data.c_str(), kAnotherUser, kAnotherUser), 0);
  for (const char* command : {"save_state", "load_state"}) {
    SCOPED_TRACE(command);
    auto refused = std::string(command) == "save_state" ? save(R"({"version":1})") : call("load_state");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not use the folder " + data.string() +
                                   ": It belongs to another user. Move it away and try again.");
  }
  EXPECT_TRUE(std::filesystem::is_empty(data));
}

TEST(PrivateFolder, OnlyAFolderOfOursClosedToOthersIsUsed) {
  const testing::TempFolder base;
  const std::string fresh = (base / "fresh").string();
  ASSERT_TRUE(platform::linux_::make_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  ASSERT_TRUE(platform::linux_::make_private_folder(fresh));  // again: it is ours already

  std::filesystem::create_directories(base / "wide");
  std::filesystem::permissions(base / "wide", std::filesystem::perms(0755));
  std::filesystem::create_symlink(fresh, base / "link");
  write_text(base / "file", "x");
  struct Case {
    const char* name;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"wide", "Other users can open it"},
      {"link", "It is not a folder"},
      {"file", "It is not a folder"},
  };
  if (::geteuid() == 0) {
    std::filesystem::create_directories(base / "theirs");
    std::filesystem::permissions(base / "theirs", std::filesystem::perms(0700));
    ASSERT_EQ(::chown((base / "theirs").c_str(), kAnotherUser, kAnotherUser), 0);
    cases.push_back({"theirs", "It belongs to another user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = platform::linux_::make_private_folder((base / c.name).string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.reason);
  }
}

// The icon is written as a fresh file: a link named like it, left by whoever could write there, is replaced.
TEST(PrivateFolder, TheIconIsNeverWrittenThroughALink) {
  const testing::TempFolder base;
  write_text(base / ".bashrc", "the victim's own file");
  const auto icons = base / "icons";
  ASSERT_TRUE(platform::linux_::make_private_folder(icons.string()));
  std::filesystem::create_symlink(base / ".bashrc", icons / "com.kestrow.lumen.svg");
  ASSERT_TRUE(platform::linux_::write_private_file(icons.string(), "com.kestrow.lumen.svg", "<svg/>"));
  EXPECT_EQ(read_text(base / ".bashrc"), "the victim's own file");
  EXPECT_FALSE(is_link(icons / "com.kestrow.lumen.svg"));
  EXPECT_EQ(mode_of(icons / "com.kestrow.lumen.svg"), 0600u);
  EXPECT_EQ(read_text(icons / "com.kestrow.lumen.svg"), "<svg/>");

  // And through the host's own entry point, into the session's folder.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", base.path().c_str(), 1);
  auto folder = platform::linux_::write_icon_file("com.kestrow.lumen", "<svg/>");
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, (base / "com.kestrow.lumen-icons").string());
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(read_text(std::filesystem::path(*folder) / "com.kestrow.lumen.svg"), "<svg/>");
}

// The keys live in this process's memory: it must not be dumped when it crashes. Checked in a child, which
// then crashes for real: no core file appears however the machine is set up to write them.
TEST(CrashDumps, TheProcessIsNotDumpable) {
  const testing::TempFolder base;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Core files allowed as far as this machine lets a process raise the limit, so only the call stops them.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
    if (::chdir(base.path().c_str()) != 0 || !platform::keep_out_of_crash_dumps()) ::_exit(2);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
    ::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
}

}  // namespace
}  // namespace lumen
