#ifdef _WIN32
#include "platform/file_io.h"

#include <windows.h>

#include "common/utf16.h"

namespace lumen::platform {
namespace {

std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message;
  if (length > 0 && text != nullptr) message.assign(reinterpret_cast<const char16_t*>(text), length);
  if (text != nullptr) LocalFree(text);
  // System messages end with ". \r\n"; the sentence we build supplies its own ending.
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' || message.back() == u' ' ||
                              message.back() == u'.')) {
    message.pop_back();
  }
  if (message.empty()) return "Windows error " + std::to_string(error);
  return common::utf16_to_utf8(message);
}

std::string failure(const char* verb, const std::filesystem::path& path, DWORD error) {
  return std::string("Could not ") + verb + " " + path_to_utf8(path.filename()) + ": " + system_message(error);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool close() {
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

 private:
  HANDLE h_;
};

std::expected<void, std::string> write_durably(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(failure("write", path, GetLastError()));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file.get(), p, chunk, &written, nullptr)) {
      return std::unexpected(failure("write", path, GetLastError()));
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(file.get())) return std::unexpected(failure("write", path, GetLastError()));
  if (!file.close()) return std::unexpected(failure("write", path, GetLastError()));
  return {};
}

}  // namespace

std::expected<void, std::string> read_file(const std::filesystem::path& path, std::string& out) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(failure("read", path, GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(failure("read", path, GetLastError()));
  out.resize(static_cast<size_t>(size.QuadPart));
  size_t used = 0;
  for (;;) {
    char spill[4096];
    const bool in_buffer = used < out.size();
    char* target = in_buffer ? out.data() + used : spill;
    const size_t room = in_buffer ? out.size() - used : sizeof spill;
    DWORD got = 0;
    const DWORD want = room > (1u << 30) ? (1u << 30) : static_cast<DWORD>(room);
    if (!ReadFile(file.get(), target, want, &got, nullptr)) {
      return std::unexpected(failure("read", path, GetLastError()));
    }
    if (got == 0) break;
    if (!in_buffer) out.append(spill, got);
    used += got;
  }
  return {};
}

std::expected<void, std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  return write_durably(path, bytes);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk, which is what a folder sync gives elsewhere.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(failure("replace", to, GetLastError()));
  }
  return {};
}

std::expected<void, std::string> link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                              const std::filesystem::path& scratch) {
  DeleteFileW(scratch.c_str());
  if (!CreateHardLinkW(scratch.c_str(), from.c_str(), nullptr)) {
    // FAT and network drives have no hard links.
    std::string bytes;
    if (auto r = read_file(from, bytes); !r) return std::unexpected(r.error());
    if (auto r = write_durably(scratch, bytes); !r) return r;
  }
  if (!MoveFileExW(scratch.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileW(scratch.c_str());
    return std::unexpected(failure("write", to, error));
  }
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path&) {
  return {};  // renames above are written through
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(std::string("Could not create the folder ") + path_to_utf8(folder) + ": " + ec.message());
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(std::string("Could not create the folder ") + path_to_utf8(folder) +
                           ": A file with that name is in the way");
  }
  return {};
}

bool file_exists(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != FALSE;
}

std::expected<uint64_t, std::string> file_size(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::unexpected(system_message(GetLastError()));
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::u16string wide = common::utf8_to_utf16(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return common::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace lumen::platform
#endif  // _WIN32
