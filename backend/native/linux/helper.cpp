#include "native/linux/helper.h"

#include "common/utf16.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>

namespace lumen::native::helper {
namespace {

// Actions that work inside other applications arrive with the text-field support; until then they say so.
constexpr std::string_view kNotYet[] = {"snapshot", "paste", "replace", "queue-paste", "restore-clipboard",
                                        "dictate", "microphone-settings", "writing-settings"};

std::string text_member(const common::JsonValue& request, std::string_view name) {
  const auto* value = common::find_member(request, name);
  return value != nullptr && value->IsString() ? std::string(common::view_of(*value)) : std::string();
}

Outcome run(const std::string& input) {
  common::JsonDocument request;
  if (!common::parse(input, request) || !request.IsObject()) return std::unexpected(std::string("Unreadable request"));
  const std::string action = text_member(request, "action");
  if (action == "heic") {
    const auto* path = common::find_member(request, "path");
    if (path == nullptr || !path->IsString()) return std::unexpected(std::string("No file to convert"));
    return convert_heic(common::view_of(*path));
  }
  if (action == "capture") return capture(request);
  if (action == "copy") return copy_text(text_member(request, "text"));
  for (auto name : kNotYet) {
    if (name == action) return std::unexpected(std::string("This action is not available on this system yet."));
  }
  return std::unexpected(std::string("Unknown operation"));
}

}  // namespace
}  // namespace lumen::native::helper

int main() {
  using namespace lumen;
  std::string reply;
  try {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    auto outcome = native::helper::run(input);
    reply = outcome ? *outcome : "{\"error\":" + common::quote(common::to_valid_utf8(outcome.error())) + "}";
  } catch (const std::exception& e) {
    reply = "{\"error\":" + common::quote(common::to_valid_utf8(e.what())) + "}";
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
