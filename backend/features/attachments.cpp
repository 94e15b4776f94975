#include "features/attachments.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/utf16.h"
#include "kernel/backend.h"
#include "native/commands.h"
#include "platform/file_io.h"

namespace lumen::features {
namespace {

constexpr uint64_t kImageLimit = 25'000'000;
constexpr uint64_t kTextLimit = 2'000'000;

struct FileType {
  std::string_view extension;
  std::string_view mime;  // empty: converted rather than read
  uint64_t limit;
};

constexpr FileType kTypes[] = {
    {"png", "image/png", kImageLimit},   {"jpg", "image/jpeg", kImageLimit},
    {"jpeg", "image/jpeg", kImageLimit}, {"pdf", "application/pdf", kImageLimit},
    {"txt", "text/plain", kTextLimit},   {"md", "text/plain", kTextLimit},
    {"heic", "", kImageLimit},
};

bool is_valid_utf8(const std::string& text) {
  return common::to_valid_utf8(text) == text;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string size_message(const std::string& name, const FileType& type) {
  if (type.mime.empty()) return "Image exceeds 25 MB";
  return name + " exceeds the " + std::to_string(type.limit / 1'000'000) + " MB limit";
}

// Reads (with `bytes`) or only checks the chosen file, wording a refusal for the student.
std::expected<void, std::string> read_checked(const std::filesystem::path& path, const std::string& name,
                                              const FileType& type, std::string* bytes) {
  auto read = platform::read_chosen_file(path, type.limit, bytes);
  if (read) return {};
  switch (read.error().problem) {
    case platform::ChosenFileProblem::TooLarge:
      return std::unexpected(size_message(name, type));
    case platform::ChosenFileProblem::NotAFile:
      return std::unexpected(name + " is not an ordinary file, so it cannot be attached.");
    case platform::ChosenFileProblem::Unreadable:
      break;
  }
  return std::unexpected("Could not read " + name + ": " + read.error().reason);
}

}  // namespace

platform::FileFilter schoolwork_filter() {
  return {"Schoolwork", {"png", "jpg", "jpeg", "heic", "pdf", "txt", "md"}};
}

std::expected<std::string, std::string> import_file(const std::filesystem::path& path) {
  const std::string file_name = platform::path_to_utf8(path.filename());
  const std::string name = !file_name.empty() && is_valid_utf8(file_name) ? file_name : "Attachment";
  std::string extension = platform::path_to_utf8(path.extension());
  if (!extension.empty()) extension.erase(0, 1);
  extension = is_valid_utf8(extension) ? lower_ascii(extension) : std::string();

  const FileType* type = nullptr;
  for (const auto& t : kTypes) {
    if (!extension.empty() && t.extension == extension) type = &t;
  }
  if (type == nullptr) return std::unexpected(std::string("Choose PNG, JPEG, HEIC, PDF, TXT or Markdown."));

  if (type->mime.empty()) {
    if (auto checked = read_checked(path, name, *type, nullptr); !checked)
      return std::unexpected(checked.error());
    // The converter takes the path as text inside its JSON request; a path that is not Unicode cannot be
    // said.
    const std::u8string full = path.u8string();
    std::string full_path(full.begin(), full.end());
    if (!is_valid_utf8(full_path)) {
      return std::unexpected(name +
                             " cannot be converted because its folder or file name has characters this "
                             "system cannot pass on. Rename it or move it to another folder and try again.");
    }
    return native::convert_heic(native::script_runner(), full_path);
  }
  std::string bytes;
  if (auto read = read_checked(path, name, *type, &bytes); !read) return std::unexpected(read.error());
  std::string record = "{\"data\":\"";
  record += common::base64_encode(bytes);
  record += "\",\"mime\":";
  record += common::quote(type->mime);
  record += ",\"name\":";
  record += common::quote(name);
  record += '}';
  return record;
}

std::expected<std::string, std::string> import_files(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (const auto& path : paths) {
    auto record = import_file(path);
    if (!record) return std::unexpected(record.error());
    if (out.size() > 1) out += ',';
    out += *record;
  }
  return out + "]";
}

void register_attachment_commands(kernel::CommandTable& table) {
  table.add(
      {"choose_files", {}, kernel::RunsOn::Task, [](kernel::Backend& b, common::JsonValue&) -> kernel::Reply {
         auto& p = b.platform();
         if (!p.window || !p.file_dialog) return std::unexpected(std::string("No window"));
         auto chosen = p.file_dialog->choose_files(schoolwork_filter());
         if (!chosen) return std::unexpected(chosen.error());
         return import_files(*chosen);
       }});
  table.add(
      {"take_dropped", {}, kernel::RunsOn::Task, [](kernel::Backend& b, common::JsonValue&) -> kernel::Reply {
         // Taken before importing: a drop that fails is not tried again by a later call.
         auto taken = b.runtime().dropped_files.with([](std::vector<std::string>& files) {
           std::vector<std::filesystem::path> out;
           out.reserve(files.size());
           for (const auto& file : files) out.push_back(platform::path_from_utf8(file));
           files.clear();
           return out;
         });
         return import_files(taken);
       }});
}

}  // namespace lumen::features
