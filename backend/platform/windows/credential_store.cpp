#include "platform/windows/credential_store.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/credential_store_factory.h"
#include "platform/windows/error.h"

namespace lumen::platform::windows {
namespace {

// Shown beside the credential in Credential Manager; lookups go by target name only.
constexpr wchar_t kComment[] = L"API key saved by Lumen";

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredentialFree>;

// Buffers that held a key are cleared before their memory goes back to the heap.
void wipe(std::wstring& text) {
  if (!text.empty()) SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
}

// Strict conversions: a key is never silently altered on its way in or out.
std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length) != length) {
    wipe(wide);
    return std::nullopt;
  }
  return wide;
}

std::optional<std::string> to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), length, nullptr,
                          nullptr) != length) {
    return std::nullopt;
  }
  return narrow;
}

// One sentence: what we were doing, then the system's own description of `code`.
std::string failure(std::string_view doing, DWORD code) {
  return windows_error(doing, code) + ".";
}

}  // namespace

std::expected<std::string, std::string> CredentialManagerStore::read(const std::string& target) {
  const std::optional<std::wstring> name = to_wide(target);
  if (!name) return std::unexpected(std::string("The credential name is not valid UTF-8 text."));

  CREDENTIALW* raw = nullptr;
  if (!CredReadW(name->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) {
      return std::unexpected("No key is stored in Windows Credential Manager for " + target + ".");
    }
    return std::unexpected(failure("Windows Credential Manager could not be read", code));
  }
  const CredentialPtr credential(raw);

  const DWORD size = credential->CredentialBlobSize;
  if (size % sizeof(wchar_t) != 0 || (size != 0 && credential->CredentialBlob == nullptr)) {
    return std::unexpected("The key stored in Windows Credential Manager for " + target +
                           " is not UTF-16 text.");
  }
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  if (size != 0) {
    std::memcpy(wide.data(), credential->CredentialBlob, size);
    SecureZeroMemory(credential->CredentialBlob, size);
  }
  std::optional<std::string> key = to_utf8(wide);
  wipe(wide);
  if (!key) {
    return std::unexpected("The key stored in Windows Credential Manager for " + target +
                           " is not UTF-16 text.");
  }
  return std::move(*key);
}

std::expected<void, std::string> CredentialManagerStore::write(const std::string& target,
                                                               const std::string& account,
                                                               const std::string& secret) {
  std::optional<std::wstring> name = to_wide(target);
  std::optional<std::wstring> user = to_wide(account);
  if (!name || !user) return std::unexpected(std::string("The credential name is not valid UTF-8 text."));
  std::optional<std::wstring> blob = to_wide(secret);
  if (!blob) return std::unexpected(std::string("The key is not valid UTF-8 text."));

  CREDENTIALW credential{};
  credential.Flags = 0;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = name->data();
  credential.Comment = const_cast<wchar_t*>(kComment);  // the API takes LPWSTR but only reads it
  credential.CredentialBlobSize = static_cast<DWORD>(blob->size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<BYTE*>(blob->data());
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.AttributeCount = 0;
  credential.Attributes = nullptr;
  credential.TargetAlias = nullptr;
  credential.UserName = user->data();

  // CredWriteW replaces an existing credential of the same target and type as a whole, or leaves it
  // untouched.
  const BOOL written = CredWriteW(&credential, 0);
  const DWORD code = written ? ERROR_SUCCESS : GetLastError();
  wipe(*blob);
  if (!written)
    return std::unexpected(failure("The key could not be saved in Windows Credential Manager", code));
  return {};
}

std::expected<void, std::string> CredentialManagerStore::remove(const std::string& target) {
  const std::optional<std::wstring> name = to_wide(target);
  if (!name) return std::unexpected(std::string("The credential name is not valid UTF-8 text."));
  if (!CredDeleteW(name->c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD code = GetLastError();
    // Nothing stored is what the caller wanted.
    if (code == ERROR_NOT_FOUND) return {};
    return std::unexpected(failure("The key could not be removed from Windows Credential Manager", code));
  }
  return {};
}

}  // namespace lumen::platform::windows

namespace lumen::platform {

std::unique_ptr<CredentialStore> make_system_credential_store() {
  return std::make_unique<windows::CredentialManagerStore>();
}

}  // namespace lumen::platform
