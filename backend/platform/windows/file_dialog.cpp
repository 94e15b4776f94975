#include "platform/windows/file_dialog.h"

#include <shobjidl.h>

#include <future>
#include <memory>

#include "platform/windows/com.h"
#include "platform/windows/error.h"
#include "platform/windows/ui_thread.h"

namespace lumen::platform::windows {
namespace {

using Paths = std::vector<std::filesystem::path>;
using Chosen = std::expected<Paths, std::string>;

std::string com_failure(HRESULT hr) {
  return windows_error("The file dialog could not be shown", static_cast<DWORD>(hr));
}

// Runs on the UI thread (which is a COM single-threaded apartment); the dialog's own modal loop keeps the
// island's messages flowing meanwhile.
Chosen show_dialog(HWND owner, const FileFilter& filter) {
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr)) return std::unexpected(com_failure(hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM);
  const std::wstring name = widen(filter.name);
  const std::wstring pattern = filter_pattern(filter);
  const COMDLG_FILTERSPEC spec{name.c_str(), pattern.c_str()};
  dialog->SetFileTypes(1, &spec);
  hr = dialog->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Paths{};
  if (FAILED(hr)) return std::unexpected(com_failure(hr));
  ComPtr<IShellItemArray> results;
  hr = dialog->GetResults(results.put());
  if (FAILED(hr)) return std::unexpected(com_failure(hr));
  DWORD count = 0;
  results->GetCount(&count);
  Paths paths;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    if (FAILED(results->GetItemAt(i, item.put()))) continue;
    CoString path;
    if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, path.put())))
      paths.emplace_back(std::wstring(path.view()));
  }
  return paths;
}

}  // namespace

std::wstring filter_pattern(const FileFilter& filter) {
  std::wstring pattern;
  for (const auto& extension : filter.extensions) {
    if (!pattern.empty()) pattern += L';';
    pattern += L"*." + widen(extension);
  }
  return pattern;
}

std::expected<Paths, std::string> Win32FileDialog::choose_files(const FileFilter& filter) {
  auto done = std::make_shared<std::promise<Chosen>>();
  std::future<Chosen> chosen = done->get_future();
  run_on_ui([owner = owner_, filter, done] { done->set_value(show_dialog(owner, filter)); });
  return chosen.get();
}

}  // namespace lumen::platform::windows
