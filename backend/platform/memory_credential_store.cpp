#include "platform/memory_credential_store.h"

namespace lumen::platform {

std::expected<std::string, std::string> MemoryCredentialStore::read(const std::string& target) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(target);
  if (it == secrets_.end())
    return std::unexpected(std::string("No credential is stored for ") + target + ".");
  return it->second;
}

std::expected<void, std::string> MemoryCredentialStore::write(const std::string& target, const std::string&,
                                                              const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (!write_failure_.empty()) return std::unexpected(write_failure_);
  secrets_[target] = secret;
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(const std::string& target) {
  std::lock_guard lock(mutex_);
  if (!write_failure_.empty()) return std::unexpected(write_failure_);
  secrets_.erase(target);
  return {};
}

void MemoryCredentialStore::fail_writes_with(std::string sentence) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(sentence);
}

}  // namespace lumen::platform
