// Keys kept in process memory: for tests and for the headless host's `--keys memory`.
#pragma once

#include <map>
#include <mutex>

#include "platform/credential_store.h"

namespace lumen::platform {

class MemoryCredentialStore : public CredentialStore {
 public:
  std::expected<std::string, std::string> read(const std::string& target) override;
  std::expected<void, std::string> write(const std::string& target, const std::string& account,
                                         const std::string& secret) override;
  std::expected<void, std::string> remove(const std::string& target) override;

  // Makes every later write and removal fail with `sentence` (empty: succeed again).
  void fail_writes_with(std::string sentence);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  std::string write_failure_;
};

}  // namespace lumen::platform
