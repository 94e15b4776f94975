#include "platform/embedded_assets.h"

#include <zlib.h>

#include <cstring>

namespace lumen::platform {
namespace {

const EmbeddedIndexEntry* find(const EmbeddedTable& table, std::string_view key) {
  for (uint32_t i = 0; i < table.count; ++i) {
    if (key == table.entries[i].path) return &table.entries[i];
  }
  return nullptr;
}

std::expected<std::string, std::string> inflate(const EmbeddedTable& table, const EmbeddedIndexEntry& entry) {
  std::string out(entry.size, '\0');
  uLongf length = entry.size;
  const int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &length, table.blob + entry.offset,
                              entry.packed_size);
  if (rc != Z_OK || length != entry.size) {
    return std::unexpected(std::string("The built-in file ") + entry.path + " is damaged.");
  }
  return out;
}

}  // namespace

std::expected<EmbeddedFile, std::string> read_page_asset(std::string_view path) {
  const EmbeddedTable table = embedded_page_table();
  const EmbeddedIndexEntry* entry = find(table, path);
  if (entry == nullptr) return std::unexpected("There is no built-in file " + std::string(path) + ".");
  auto bytes = inflate(table, *entry);
  if (!bytes) return std::unexpected(bytes.error());
  return EmbeddedFile{entry->mime, std::move(*bytes)};
}

std::expected<std::string, std::string> read_host_file(std::string_view name) {
  const EmbeddedTable table = embedded_script_table();
  const EmbeddedIndexEntry* entry = find(table, name);
  if (entry == nullptr) return std::unexpected("There is no built-in script " + std::string(name) + ".");
  return inflate(table, *entry);
}

uint32_t page_asset_count() {
  return embedded_page_table().count;
}

}  // namespace lumen::platform
