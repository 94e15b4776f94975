// File primitives the state store needs and std::filesystem does not give: writes that reach the disk before
// they are renamed into place, folder syncs, and error sentences in the platform's own words.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lumen::platform {

// Every failure reads "Could not <verb> <file name>: <the system's reason>", e.g.
// "Could not write state.tmp: No space left on device".

// Reads the whole file into `out` (replacing its content). `out` gets one extra NUL after the bytes, not
// counted in its size, so it can be parsed in place.
std::expected<void, std::string> read_file(const std::filesystem::path& path, std::string& out);

// Hands the file's bytes to `take` in order, at most `piece` bytes at a time through one buffer, while `take`
// answers true: a long file is looked through without holding all of it.
std::expected<void, std::string> read_file_pieces(const std::filesystem::path& path, std::size_t piece,
                                                  const std::function<bool(std::string_view)>& take);

// Writes `bytes` to a fresh file at `path`, private to the user, and flushes them to the storage device
// before returning. Whatever was at `path` is removed first, never written through: a link there is not
// followed.
std::expected<void, std::string> write_file_durably(const std::filesystem::path& path,
                                                    std::string_view bytes);

// Atomically replaces `to` with `from` (both in one folder).
std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Makes `to` hold exactly the bytes of `from`, replacing any earlier `to` atomically: a hard link where the
// file system has them (no bytes copied), otherwise a durable copy through `scratch`.
std::expected<void, std::string> link_or_copy(const std::filesystem::path& from,
                                              const std::filesystem::path& to,
                                              const std::filesystem::path& scratch);

// Flushes a folder's entries (renames, new files) to the storage device. Where a platform has no such call,
// this does nothing.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// Creates the folder and missing parents, each one it makes private to the user. Refuses a folder that
// belongs to another user, or (where modes exist) one that other users may change.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Whether the file's information can be obtained (it exists and is reachable).
bool file_exists(const std::filesystem::path& path);

// The file's size in bytes, or the system's reason it cannot be looked at (the reason alone, for the caller's
// sentence).
std::expected<uint64_t, std::string> file_size(const std::filesystem::path& path);

// Reading a file the student chose (a dialog, a drop): only a regular file, judged on the opened file itself
// so that a name swapped meanwhile for a link to a device or a pipe cannot slip through; opened without
// waiting for a pipe's writer; and never more than `limit` bytes read, whatever the file claims or grows to.
enum class ChosenFileProblem {
  Unreadable,  // `reason` is the system's reason, for the caller's sentence
  NotAFile,    // a pipe, device or socket
  TooLarge,    // more than `limit` bytes
};
struct ChosenFileFailure {
  ChosenFileProblem problem;
  std::string reason;
};
// With `out`, the bytes are read into it; without, the file is only checked (size included).
std::expected<void, ChosenFileFailure> read_chosen_file(const std::filesystem::path& path, uint64_t limit,
                                                        std::string* out);

// Paths travel through the program as UTF-8 text (the page, dropped files, options). Linux paths are bytes
// and pass unchanged; Windows paths are UTF-16 and are converted here, never through the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace lumen::platform
