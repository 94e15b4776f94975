// The saved state document on disk: state.json, written through state.tmp, with the previous version kept as
// state.backup.json. A save never leaves a half-written state file; a load never changes a file it cannot
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <rapidjson/stringbuffer.h>

#include "common/json.h"
#include "platform/credential_store.h"

namespace lumen::features {

inline constexpr const char* kHistoryUnreadable = "Saved history could not be read. It has been preserved.";
inline constexpr const char* kHistoryVersionUnsupported =
    "This history version is not supported. The original file has been preserved.";
inline constexpr const char* kInvalidHistoryVersion = "Invalid history version";
// The largest document a save can carry from the page (the hosts cap a call's bytes at this), and what a
// load says when the document on disk is already larger, so the student knows before an edit is lost.
inline constexpr std::size_t kLargestSavedHistory = std::size_t{4} << 30;
inline constexpr const char* kHistoryTooLargeToSave =
    "This history is larger than Lumen can save (4 GiB): changes made from now on will not be kept.";

class StateStore {
 public:
  StateStore(std::filesystem::path folder, platform::CredentialStore& keys, std::mutex& lock);

  // The stored document as JSON text ("null" when nothing is stored), after moving any API key out of its
  // model choices, or a sentence for the user.
  std::expected<std::string, std::string> load();

  // Loads ahead of the page asking, while the web engine is still starting, changing nothing (it may run
  // before this process knows it is the program's one instance): the next load() answers with this one's
  // document if the state file is still the one it read and nothing was saved since. A load that has a file
  // to clean, or that fails, is not kept: the next load() runs in full.
  void preload();

  // Stores `state` (cleaned of API keys in place first).
  std::expected<void, std::string> save(common::JsonValue& state);

  const std::filesystem::path& folder() const { return folder_; }

  // What the last load has to tell the student besides the document (an old key it had to drop), once:
  // empty when there is nothing, and empty again after it was taken.
  std::string take_notice() {
    std::lock_guard lock(lock_);
    return std::exchange(notice_, {});
  }

 private:
  std::expected<void, std::string> write_document(const common::JsonValue& doc, const char* temp_name,
                                                  const char* final_name);
  void release_large_buffer();
  enum class Ahead { No, Yes };
  std::expected<std::string, std::string> load_locked(Ahead ahead);

  // What the state file looked like to a load: its size and time of last change (none: absent).
  struct Seen {
    std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> file;
    bool operator==(const Seen&) const = default;
  };
  Seen seen_now() const;

  std::filesystem::path folder_;
  platform::CredentialStore& keys_;
  std::mutex& lock_;
  // Reused between saves: a large document would otherwise pay fresh page faults for its output every time.
  rapidjson::StringBuffer out_;
  std::string notice_;
  struct Preloaded {
    Seen seen;
    std::string answer;
  };
  std::optional<Preloaded> preloaded_;
};

}  // namespace lumen::features
