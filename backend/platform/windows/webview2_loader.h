// Starting WebView2 without shipping Microsoft's loader DLL: the installed Evergreen runtime is found through
// the registration it keeps under EdgeUpdate's ClientState key, and its client library,
// EmbeddedBrowserWebView.dll, creates the environment. A WebView2Loader.dll beside lumen.exe is never loaded:
// the program's folder may be a downloads folder, and a library found there would run as Lumen.
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/webview2_api.h"

namespace lumen::platform::windows {

// The stable channel's registration, under HKEY_LOCAL_MACHINE (per-machine install) or HKEY_CURRENT_USER
// (per-user install); its value names the runtime's versioned folder.
inline constexpr wchar_t kRuntimeClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kRuntimeFolderValue[] = L"EBWebView";

// Runtimes older than this build (the third number of the folder's version) predate interfaces the host
// calls: files dropped on the page arrive as the message's additional objects, which came with build 1774.
inline constexpr unsigned kMinimumRuntimeBuild = 1774;

// What the student reads when no usable runtime is installed.
inline constexpr char kRuntimeMissing[] =
    "it needs the Evergreen WebView2 Runtime, which is not installed: install it from Microsoft's "
    "\"Microsoft Edge WebView2\" download page and start Lumen again.";

// The build number of a runtime folder named "...\<major>.<minor>.<build>.<patch>", if it is named so.
std::optional<unsigned> runtime_build(std::wstring_view folder);

// The runtime's client library inside its folder, for this program's architecture.
std::wstring runtime_client_path(std::wstring_view folder);

// The client library of the first registered runtime (per machine, then per user; each in the 32-bit and then
// the 64-bit registry view) that is new enough and present on disk.
std::optional<std::wstring> find_installed_runtime_client();

struct EnvironmentStartFailure {
  bool runtime_missing = false;  // nothing to start: the student has to install the runtime
  std::string detail;            // otherwise, why the start failed
};

// Starts creating a WebView2 environment whose profile lives in `user_data_folder`; the outcome arrives
// through `handler`, on this (UI) thread. An error here means the handler will not be called.
std::expected<void, EnvironmentStartFailure> start_web_view2_environment(
    const std::wstring& user_data_folder,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace lumen::platform::windows
