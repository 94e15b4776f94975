// Opens the desktop's own sound or accessibility settings. Each desktop ships its own tool, so the first one
// found on PATH is started, directly (no shell), detached from the helper and its pipes.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "native/linux/helper.h"
#include "platform/linux/error.h"

extern char** environ;

namespace lumen::native::helper {
namespace {

struct Launcher {
  const char* program;
  std::vector<std::string> arguments;
};

// Order is preference: the first program found on PATH wins, even when later ones are installed
// too.
const std::vector<Launcher> kSound = {
    {"gnome-control-center", {"sound"}},
    {"systemsettings", {"kcm_pulseaudio"}},
    {"systemsettings5", {"kcm_pulseaudio"}},
    {"mate-volume-control", {}},
    {"pavucontrol", {}},
};

const std::vector<Launcher> kAccessibility = {
    {"gnome-control-center", {"universal-access"}},
    {"systemsettings", {"kcm_access"}},
    {"systemsettings5", {"kcm_access"}},
    {"xfce4-accessibility-settings", {}},
    {"mate-at-properties", {}},
};

// Returns the full path of the first executable match, or "" when there is none. With PATH
// "bin:/usr/bin", only /usr/bin is searched.
std::string on_path(const char* program) {
  const char* path = std::getenv("PATH");
  // The usual system folders stand in when PATH is unset.
  std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty() || folder.front() != '/') continue;  // a relative entry would depend on where we run
    std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::expected<void, std::string> start_detached(const std::string& path, const Launcher& launcher) {
  // By convention the first argument is the program's own name; the tool's arguments follow.
  std::vector<std::string> words = {launcher.program};
  words.insert(words.end(), launcher.arguments.begin(), launcher.arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into the strings of `words`, which must not change or go away before the
  // spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Its own session, and none of the runner's pipes: the runner waits for our output to end.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // A new session separates the tool from the helper's process group and terminal, so signals sent
  // to that group do not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno. The child is not waited
  // for, so success means that it was started, not that its window appeared.
  const int failure = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) return std::unexpected(platform::linux_::system_message(failure));
  return {};
}

}  // namespace

Outcome open_settings(std::string_view action) {
  // Any other action selects the accessibility list; run() passes only the two settings actions.
  const bool sound = action == "microphone-settings";
  for (const auto& launcher : sound ? kSound : kAccessibility) {
    const std::string path = on_path(launcher.program);
    if (path.empty()) continue;
    // A tool that is found but cannot be started ends the search with its error; later entries are
    // not tried.
    if (auto started = start_detached(path, launcher); !started) {
      return std::unexpected("The settings could not be opened: " + started.error());
    }
    return std::string(sound ? R"({"status":"Opened microphone settings"})"
                             : R"({"status":"Opened accessibility settings"})");
  }
  // Reached only when no program in the chosen list was found on PATH.
  return std::unexpected(
      std::string(sound ? "This desktop has no sound settings that Lumen can open. Choose the "
                          "microphone in your desktop's sound settings."
                        : "This desktop has no accessibility settings that Lumen can open."));
}

}  // namespace lumen::native::helper
