#include "platform/linux/credential_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>

#include "platform/credential_store_factory.h"

#include "common/app_identifier.h"

namespace lumen::platform::linux_ {
namespace {

constexpr const char* kService = common::kAppIdentifier;

// The schema name is stored on every item (as xdg:schema) and matched on lookup, so our items never collide
// with another program's items that happen to use the same attribute names.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      common::kAppIdentifier,
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// One sentence from a GLib error: the keyring's (or D-Bus's) own words after what we were doing. The messages
// come from the service and never contain the secret.
std::string failure(std::string_view doing, const GError* error) {
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n')) {
    reason.pop_back();
  }
  std::string sentence(doing);
  sentence += ": ";
  sentence += reason;
  sentence += '.';
  return sentence;
}

}  // namespace

std::expected<std::string, std::string> SecretServiceStore::read(const std::string& target) {
  GError* raw_error = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw_error, "service", kService,
                                                    "target", target.c_str(), nullptr));
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(failure("The keyring could not be read", error.get()));
  if (!value) return std::unexpected("No key is stored in the keyring for " + target + ".");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

std::expected<void, std::string> SecretServiceStore::write(const std::string& target,
                                                           const std::string& account,
                                                           const std::string& secret) {
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw_error = nullptr;
  // The store replaces an item with the same attributes in place, so a failed write leaves the old key as it
  // was.
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value.get(), nullptr, &raw_error, "service",
      kService, "provider", account.c_str(), "target", target.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (!stored || error)
    return std::unexpected(failure("The key could not be saved in the keyring", error.get()));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove(const std::string& target) {
  GError* raw_error = nullptr;
  // FALSE without an error means nothing matched: the key is already gone, which is what the caller wants.
  secret_password_clear_sync(schema(), nullptr, &raw_error, "service", kService, "target", target.c_str(),
                             nullptr);
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(failure("The key could not be removed from the keyring", error.get()));
  return {};
}

}  // namespace lumen::platform::linux_

namespace lumen::platform {

std::unique_ptr<CredentialStore> make_system_credential_store() {
  return std::make_unique<linux_::SecretServiceStore>();
}

}  // namespace lumen::platform
