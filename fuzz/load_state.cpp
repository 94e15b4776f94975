// The state loader on arbitrary state and backup files: it answers a sentence and leaves both files byte for
// byte as they were, or it answers exactly the document that state.json now holds, with no API key left in
// the model choices of either file.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json.h"
#include "features/state_file.h"
#include "fuzz_check.h"
#include "platform/memory_credential_store.h"
#include "providers/keys.h"
#include "providers/sse.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path path = [] {
    // Memory-backed where the system has it: the loader flushes and renames on every input.
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path p = root / ("lumen-fuzz-state-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return path;
}

std::optional<std::string> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string sorted(std::string_view json) {
  lumen::common::JsonDocument doc;
  FUZZ_CHECK(lumen::common::parse(json, doc), "not JSON: %.*s", static_cast<int>(json.size()), json.data());
  return lumen::common::to_sorted_json(doc);
}

void check_no_keys(std::string_view json, const char* which) {
  lumen::common::JsonDocument doc;
  if (!lumen::common::parse(json, doc)) return;
  const auto* settings = lumen::common::find_member(doc, "settings");
  const auto* models = settings == nullptr ? nullptr : lumen::common::find_member(*settings, "models");
  if (models == nullptr || !models->IsObject()) return;
  for (const auto& m : models->GetObject()) {
    if (!m.value.IsString()) continue;
    // Only entries named after a provider are model choices.
    if (!lumen::providers::dialect_of(lumen::common::view_of(m.name))) continue;
    FUZZ_CHECK(!lumen::providers::looks_like_api_key(lumen::common::view_of(m.value)), "%s keeps a key",
               which);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two bytes give the length of state.json's bytes (little-endian); what follows them, when anything does,
  // is state.backup.json. Both may hold any bytes, NUL included.
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t state_size = std::min<size_t>(rest.size(), data[0] | (size_t{data[1]} << 8));
  const std::string_view state = rest.substr(0, state_size);
  const std::optional<std::string_view> backup =
      state_size == rest.size() ? std::nullopt : std::optional(rest.substr(state_size));

  const fs::path dir = folder();
  std::error_code ec;
  fs::remove(dir / "state.tmp", ec);
  fs::remove(dir / "state.backup.json", ec);
  write(dir / "state.json", state);
  if (backup) write(dir / "state.backup.json", *backup);

  lumen::platform::MemoryCredentialStore keys;
  std::mutex lock;
  lumen::features::StateStore store(dir, keys, lock);
  const auto answer = store.load();

  const auto state_after = read(dir / "state.json");
  const auto backup_after = read(dir / "state.backup.json");
  FUZZ_CHECK(state_after.has_value(), "state.json is gone");
  FUZZ_CHECK(!fs::exists(dir / "state.tmp"), "state.tmp was left behind");
  if (!answer) {
    FUZZ_CHECK(!answer.error().empty() && answer.error().find('\n') == std::string::npos, "not one sentence");
    FUZZ_CHECK(*state_after == state, "a failed load changed state.json");
    FUZZ_CHECK(backup_after.has_value() == backup.has_value() && (!backup || *backup_after == *backup),
               "a failed load changed the backup");
    return 0;
  }
  FUZZ_CHECK(*answer != "null", "an existing state.json answered null");
  FUZZ_CHECK(answer->find('\n') == std::string::npos, "the answer spans lines");
  FUZZ_CHECK(sorted(*answer) == sorted(*state_after), "the answer is not what state.json holds");
  check_no_keys(*answer, "the answer");
  if (backup && backup_after != backup) check_no_keys(*backup_after, "the rewritten backup");
  return 0;
}
