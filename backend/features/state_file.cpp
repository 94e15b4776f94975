#include "features/state_file.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "platform/file_io.h"
#include "providers/keys.h"

namespace lumen::features {
namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kTempFile = "state.tmp";
constexpr const char* kBackupFile = "state.backup.json";
constexpr const char* kBackupTempFile = "state.backup.tmp";

// Output buffers above this size are given back after use so an idle program does not keep a large document's
// worth of memory; below it, reuse saves the allocation.
constexpr size_t kKeepBufferBytes = 64u << 20;

constexpr bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `json` may hold an API key where a load would clean one out, looking at the names that start in
// [from, to): a key-shaped text in any object named "models". Answered from the bytes, which costs a fraction
// of parsing a long history; anything it cannot rule out (a "models" that does not read as an object of its
// own, one cut off at the end of `json`) counts as a yes.
bool may_hold_key(std::string_view json, size_t from, size_t to) {
  static constexpr std::string_view kName = "\"models\"";
  const std::boyer_moore_horspool_searcher search(kName.begin(), kName.end());
  for (auto next = json.begin() + static_cast<std::ptrdiff_t>(from);;) {
    const auto [found, end] = search(next, json.end());
    if (found == json.end() || static_cast<size_t>(found - json.begin()) >= to) return false;
    next = end;
    // Inside a text, a quote is escaped: an odd run of backslashes before it means this is not a name.
    size_t backslashes = 0;
    for (auto at = found; at != json.begin() && *(at - 1) == '\\'; --at) ++backslashes;
    if (backslashes % 2 != 0) continue;
    auto at = end;
    while (at != json.end() && is_json_space(*at)) ++at;
    if (at == json.end()) return true;
    if (*at != ':') continue;  // a value "models", not a member's name
    ++at;
    const auto offset = static_cast<size_t>(at - json.begin());
    common::JsonDocument models;
    models.Parse<rapidjson::kParseStopWhenDoneFlag>(json.data() + offset, json.size() - offset);
    if (models.HasParseError()) return true;
    if (!models.IsObject()) continue;
    for (const auto& member : models.GetObject()) {
      if (member.value.IsString() && providers::looks_like_api_key(common::view_of(member.value)))
        return true;
    }
  }
}

// may_hold_key over a whole file, a piece at a time: a backup as long as the history is looked through
// without a buffer of its size. Each piece is looked at with the tail of the one before, so a "models" cut
// by a piece's end is seen whole; a file that cannot be read has nothing to clean.
bool file_may_hold_key(const std::filesystem::path& path) {
  constexpr size_t kPiece = size_t{256} << 10;
  constexpr size_t kTail = size_t{64} << 10;
  std::string window;
  bool found = false;
  const auto read = platform::read_file_pieces(path, kPiece, [&](std::string_view piece) {
    window.append(piece);
    if (window.size() <= kTail) return true;
    const size_t settled = window.size() - kTail;
    found = may_hold_key(window, 0, settled);
    window.erase(0, settled);
    return !found;
  });
  if (!read) return false;
  return found || may_hold_key(window, 0, window.size());
}

}  // namespace

StateStore::StateStore(std::filesystem::path folder, platform::CredentialStore& keys, std::mutex& lock)
    : folder_(std::move(folder)), keys_(keys), lock_(lock) {}

std::expected<void, std::string> StateStore::write_document(const common::JsonValue& doc,
                                                            const char* temp_name, const char* final_name) {
  out_.Clear();
  common::write_sorted(doc, out_);
  const std::string_view bytes(out_.GetString(), out_.GetSize());
  if (auto r = platform::write_file_durably(folder_ / temp_name, bytes); !r) return r;
  if (auto r = platform::replace_file(folder_ / temp_name, folder_ / final_name); !r) return r;
  return platform::sync_folder(folder_);
}

void StateStore::release_large_buffer() {
  if (out_.GetSize() > kKeepBufferBytes) {
    out_.Clear();
    out_.ShrinkToFit();
  }
}

StateStore::Seen StateStore::seen_now() const {
  std::error_code error;
  const auto path = folder_ / kStateFile;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  const auto changed = std::filesystem::last_write_time(path, error);
  if (error) return {};
  return Seen{std::make_pair(size, changed)};
}

void StateStore::preload() {
  std::lock_guard lock(lock_);
  preloaded_.reset();
  // Seen before the read: a file replaced meanwhile (another instance saving, before this one knows it is the
  // second) is not taken for the one read.
  Seen seen = seen_now();
  auto answer = load_locked(Ahead::Yes);
  if (answer && seen == seen_now()) preloaded_ = Preloaded{std::move(seen), std::move(*answer)};
}

std::expected<std::string, std::string> StateStore::load() {
  std::lock_guard lock(lock_);
  if (preloaded_) {
    Preloaded kept = std::move(*preloaded_);
    preloaded_.reset();
    if (kept.seen == seen_now()) return std::move(kept.answer);
  }
  return load_locked(Ahead::No);
}

std::expected<std::string, std::string> StateStore::load_locked(Ahead ahead) {
  // Ahead of the page, a load changes nothing: one that would clean a file stops, and the page's load does
  // it.
  const auto would_change = [] { return std::unexpected(std::string()); };
  if (auto r = platform::create_folders(folder_); !r) return std::unexpected(r.error());
  const auto state_path = folder_ / kStateFile;
  if (!platform::file_exists(state_path)) return std::string("null");

  std::string bytes;
  if (auto r = platform::read_file(state_path, bytes); !r) return std::unexpected(r.error());
  // The whole file is read as JSON, but only the members a load may change are built: when cleaning changes
  // nothing, the file's own bytes are the answer, and a long history is neither copied nor built as a
  // document. Its lone surrogate escapes read as U+FFFD whichever way the answer is made below.
  static constexpr std::string_view kLoadChanges[] = {"settings", "version"};
  common::JsonDocument doc;
  if (!common::parse_members(bytes, doc, kLoadChanges, common::BigIntegers::Keep)) {
    return std::unexpected(std::string(kHistoryUnreadable));
  }
  const auto* version = common::find_member(doc, "version");
  if (version == nullptr || !common::is_integer_one(*version)) {
    return std::unexpected(std::string(kHistoryVersionUnsupported));
  }

  notice_.clear();
  // Only asks whether a key is there to move: cleaning these few members stores nothing.
  const bool cleaned = providers::sanitize_saved_models(keys_, doc, providers::KeyMigration::RemoveOnly);
  // A file written by this program is one line; hosts frame answers by lines, so anything else (a file
  // someone pretty-printed) is written out afresh.
  const bool one_line = std::memchr(bytes.data(), '\n', bytes.size()) == nullptr &&
                        std::memchr(bytes.data(), '\r', bytes.size()) == nullptr;
  // A save's call holds the document and a short header around it.
  const bool too_large_to_save = bytes.size() + (64u << 10) > kLargestSavedHistory;
  if (ahead == Ahead::Yes && cleaned) return would_change();
  std::string answer;
  std::string scratch;
  if (!cleaned && one_line) {
    answer = std::move(bytes);
  } else {
    // Parsing in place consumes its buffer, so it reads a copy; the copy's buffer then takes the backup.
    scratch = bytes;
    if (!common::parse_in_situ(scratch, doc, common::BigIntegers::Keep)) {
      return std::unexpected(std::string(kHistoryUnreadable));
    }
    if (cleaned) {
      providers::sanitize_saved_models(keys_, doc, providers::KeyMigration::SaveAsKey, &notice_);
      if (auto r = write_document(doc, kTempFile, kStateFile); !r) return std::unexpected(r.error());
    } else {
      out_.Clear();
      common::write_sorted(doc, out_);
    }
    answer.assign(out_.GetString(), out_.GetSize());
  }
  if (too_large_to_save) {
    if (!notice_.empty()) notice_ += ' ';
    notice_ += kHistoryTooLargeToSave;
  }

  // The backup may still hold a key that the state file just gave up; clean it too. A backup is an earlier
  // state file, which this program writes without keys, so it is parsed only when the state file needed
  // cleaning (the version before it may carry the same key) or its bytes show a key (one left by a load that
  // stopped before the backup's turn). It is replaced through a temporary file so that a failure here can
  // never destroy the only good earlier copy. Its bytes go into the state's parse buffer, which is no longer
  // needed: a second fresh buffer of the same size would cost as much in page faults as reading it.
  doc.SetNull();
  const auto backup_path = folder_ / kBackupFile;
  const bool backup_may_hold_key = cleaned || file_may_hold_key(backup_path);
  if (ahead == Ahead::Yes && backup_may_hold_key) return would_change();
  if (backup_may_hold_key && platform::read_file(backup_path, scratch)) {
    common::JsonDocument backup_doc;
    if (common::parse_in_situ(scratch, backup_doc)) {
      if (providers::sanitize_saved_models(keys_, backup_doc, providers::KeyMigration::RemoveOnly)) {
        if (auto r = write_document(backup_doc, kBackupTempFile, kBackupFile); !r) {
          return std::unexpected(r.error());
        }
      }
    }
  }
  release_large_buffer();
  return answer;
}

std::expected<void, std::string> StateStore::save(common::JsonValue& state) {
  std::lock_guard lock(lock_);
  preloaded_.reset();
  const auto* version = common::find_member(state, "version");
  if (version == nullptr || !common::is_integer_one(*version)) {
    return std::unexpected(std::string(kInvalidHistoryVersion));
  }
  providers::sanitize_saved_models(keys_, state, providers::KeyMigration::RemoveOnly);
  if (auto r = platform::create_folders(folder_); !r) return r;

  out_.Clear();
  common::write_sorted(state, out_);
  const std::string_view bytes(out_.GetString(), out_.GetSize());
  const auto temp_path = folder_ / kTempFile;
  const auto state_path = folder_ / kStateFile;
  if (auto r = platform::write_file_durably(temp_path, bytes); !r) return r;
  if (platform::file_exists(state_path)) {
    if (auto r = platform::link_or_copy(state_path, folder_ / kBackupFile, folder_ / kBackupTempFile); !r)
      return r;
  }
  if (auto r = platform::replace_file(temp_path, state_path); !r) return r;
  auto synced = platform::sync_folder(folder_);
  release_large_buffer();
  return synced;
}

}  // namespace lumen::features
