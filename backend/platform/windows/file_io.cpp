#include "platform/file_io.h"

#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <algorithm>

#include "common/utf16.h"
#include "platform/windows/error.h"

namespace lumen::platform {
namespace {

using windows::system_message;

std::string failure(const char* verb, const std::filesystem::path& path, DWORD error) {
  return windows::windows_error(std::string("Could not ") + verb + " " + path_to_utf8(path.filename()),
                                error);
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
  // Always a fresh file of ours: whatever is under the name (a stale file with another ACL, a symbolic link
  // or other reparse point planted to redirect the write) is deleted rather than opened (DeleteFileW removes
  // a link itself, never its target), and the new file is created only if the name is free, without following
  // a reparse point. It takes the folder's inherited ACL, which in the roaming folder is the user's alone.
  if (!DeleteFileW(path.c_str())) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(failure("write", path, error));
    }
  }
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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

// Whether the folder belongs to this user (or to the system's own accounts, which could do anything anyway):
// the reason it cannot be used otherwise.
std::expected<void, std::string> folder_owner_is_trusted(const std::filesystem::path& folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &owner, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(system_message(error));
  bool trusted = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      trusted = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != FALSE;
    }
    CloseHandle(token);
  }
  for (WELL_KNOWN_SID_TYPE type : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    if (!trusted) trusted = IsWellKnownSid(owner, type) != FALSE;
  }
  LocalFree(descriptor);
  if (!trusted)
    return std::unexpected(std::string("It belongs to another user. Move it away and try again."));
  return {};
}

}  // namespace

std::expected<void, std::string> read_file(const std::filesystem::path& path, std::string& out) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(failure("read", path, GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(failure("read", path, GetLastError()));
  // Not zero-filled first (a second pass over every page of a large history), and read to the end whatever
  // the size said: the file may have changed since.
  const size_t expected = static_cast<size_t>(size.QuadPart);
  size_t used = 0;
  DWORD failed = ERROR_SUCCESS;
  out.resize_and_overwrite(expected, [&](char* buffer, size_t room) {
    while (used < room) {
      const size_t left = room - used;
      const DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!ReadFile(file.get(), buffer + used, want, &got, nullptr)) {
        failed = GetLastError();
        return size_t{0};
      }
      if (got == 0) break;
      used += got;
    }
    return used;
  });
  if (failed != ERROR_SUCCESS) return std::unexpected(failure("read", path, failed));
  while (out.size() >= expected) {
    char spill[4096];
    DWORD got = 0;
    if (!ReadFile(file.get(), spill, sizeof spill, &got, nullptr)) {
      return std::unexpected(failure("read", path, GetLastError()));
    }
    if (got == 0) break;
    out.append(spill, got);
  }
  return {};
}

std::expected<void, std::string> read_file_pieces(const std::filesystem::path& path, std::size_t piece,
                                                  const std::function<bool(std::string_view)>& take) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(failure("read", path, GetLastError()));
  std::string buffer;
  const std::size_t size = std::clamp<std::size_t>(piece, 1, std::size_t{1} << 30);
  buffer.resize_and_overwrite(size, [](char*, size_t room) { return room; });
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return std::unexpected(failure("read", path, GetLastError()));
    }
    if (got == 0 || !take(std::string_view(buffer.data(), got))) return {};
  }
}

std::expected<void, std::string> write_file_durably(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  return write_durably(path, bytes);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk, which is what a folder sync gives
  // elsewhere.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(failure("replace", to, GetLastError()));
  }
  return {};
}

std::expected<void, std::string> link_or_copy(const std::filesystem::path& from,
                                              const std::filesystem::path& to,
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
  // New folders inherit the parent's ACL: under the roaming application-data folder that is the user's own.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(std::string("Could not create the folder ") + path_to_utf8(folder) + ": " +
                           ec.message());
  }
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(std::string("Could not create the folder ") + path_to_utf8(folder) +
                           ": A file with that name is in the way");
  }
  // A folder prepared by another user would leave them owning the history, free to read or swap its files.
  if (auto owner = folder_owner_is_trusted(folder); !owner) {
    return std::unexpected(std::string("Could not use the folder ") + path_to_utf8(folder) + ": " +
                           owner.error());
  }
  return {};
}

bool file_exists(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != FALSE;
}

std::expected<uint64_t, std::string> file_size(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return std::unexpected(system_message(GetLastError()));
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::expected<void, ChosenFileFailure> read_chosen_file(const std::filesystem::path& path, uint64_t limit,
                                                        std::string* out) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::Unreadable, system_message(GetLastError())});
  }
  // Pipes, consoles and devices are not files on a disk.
  if (GetFileType(file.get()) != FILE_TYPE_DISK)
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::NotAFile, {}});
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) {
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::Unreadable, system_message(GetLastError())});
  }
  if (static_cast<uint64_t>(size.QuadPart) > limit) {
    return std::unexpected(ChosenFileFailure{ChosenFileProblem::TooLarge, {}});
  }
  if (out == nullptr) return {};
  // One byte past the limit tells a file that grew since it was measured from one exactly at it.
  out->resize(static_cast<size_t>(size.QuadPart) + 1);
  size_t used = 0;
  for (;;) {
    if (used == out->size()) {
      if (used > limit) return std::unexpected(ChosenFileFailure{ChosenFileProblem::TooLarge, {}});
      out->resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, out->size() + (64u << 10))));
    }
    const size_t room = out->size() - used;
    const DWORD want = room > (1u << 30) ? (1u << 30) : static_cast<DWORD>(room);
    DWORD got = 0;
    if (!ReadFile(file.get(), out->data() + used, want, &got, nullptr)) {
      return std::unexpected(
          ChosenFileFailure{ChosenFileProblem::Unreadable, system_message(GetLastError())});
    }
    if (got == 0) break;
    used += got;
  }
  if (used > limit) return std::unexpected(ChosenFileFailure{ChosenFileProblem::TooLarge, {}});
  out->resize(used);
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::u16string wide = common::utf8_to_utf16(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return common::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace lumen::platform
