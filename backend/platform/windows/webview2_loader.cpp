#include "platform/windows/webview2_loader.h"

#include <cwchar>

#include "platform/windows/error.h"

namespace lumen::platform::windows {
namespace {

// Exported by the runtime's EmbeddedBrowserWebView.dll. The runtime kind 0 is an installed (Evergreen)
// runtime; the first argument is undocumented and always true, as loaders that call this entry pass it.
using CreateEnvironmentInternalFn =
    HRESULT(STDAPICALLTYPE*)(bool first, int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
                             wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
constexpr int kInstalledRuntime = 0;

std::optional<std::wstring> registered_folder(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kRuntimeClientStateKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> folder;
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, kRuntimeFolderValue, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
          ERROR_SUCCESS &&
      bytes > 0) {
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, kRuntimeFolderValue, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) ==
        ERROR_SUCCESS) {
      text.resize(wcsnlen(text.c_str(), text.size()));
      if (!text.empty()) folder = std::move(text);
    }
  }
  RegCloseKey(key);
  return folder;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string hresult_text(HRESULT hr) {
  return system_message(static_cast<DWORD>(hr));
}

}  // namespace

std::optional<unsigned> runtime_build(std::wstring_view folder) {
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.remove_suffix(1);
  const size_t slash = folder.find_last_of(L"\\/");
  const std::wstring_view name = slash == std::wstring_view::npos ? folder : folder.substr(slash + 1);
  unsigned parts[4] = {};
  size_t part = 0;
  bool digits = false;
  for (const wchar_t c : name) {
    if (c >= L'0' && c <= L'9') {
      if (parts[part] > 100000000u) return std::nullopt;
      parts[part] = parts[part] * 10 + static_cast<unsigned>(c - L'0');
      digits = true;
    } else if (c == L'.' && digits && part < 3) {
      ++part;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  if (part != 3 || !digits) return std::nullopt;
  return parts[2];
}

std::wstring runtime_client_path(std::wstring_view folder) {
  std::wstring path(folder);
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
#if defined(__x86_64__) || defined(_M_X64)
  path += L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
#elif defined(__aarch64__) || defined(_M_ARM64)
  path += L"EBWebView\\arm64\\EmbeddedBrowserWebView.dll";
#else
  path += L"EBWebView\\x86\\EmbeddedBrowserWebView.dll";
#endif
  return path;
}

std::optional<std::wstring> find_installed_runtime_client() {
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      auto folder = registered_folder(root, view);
      if (!folder) continue;
      const auto build = runtime_build(*folder);
      if (!build || *build < kMinimumRuntimeBuild) continue;
      std::wstring client = runtime_client_path(*folder);
      if (is_file(client)) return client;
    }
  }
  return std::nullopt;
}

std::expected<void, EnvironmentStartFailure> start_web_view2_environment(
    const std::wstring& user_data_folder,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const wchar_t* profile = user_data_folder.empty() ? nullptr : user_data_folder.c_str();
  const auto client = find_installed_runtime_client();
  if (!client) return std::unexpected(EnvironmentStartFailure{true, {}});
  // The runtime's library stays loaded for the life of the process: the environment and its views live in it.
  // Its own dependencies come from its folder, everything else from System32.
  HMODULE runtime = LoadLibraryExW(client->c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (runtime == nullptr) {
    return std::unexpected(EnvironmentStartFailure{
        false, windows_error("The WebView2 Runtime could not be loaded", GetLastError())});
  }
  auto create = reinterpret_cast<CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(runtime, "CreateWebViewEnvironmentWithOptionsInternal")));
  if (create == nullptr) {
    FreeLibrary(runtime);
    return std::unexpected(EnvironmentStartFailure{true, {}});
  }
  const HRESULT hr = create(true, kInstalledRuntime, profile, nullptr, handler);
  if (FAILED(hr)) {
    return std::unexpected(
        EnvironmentStartFailure{false, "The WebView2 Runtime could not be started: " + hresult_text(hr)});
  }
  return {};
}

}  // namespace lumen::platform::windows
