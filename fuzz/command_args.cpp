// A call line as a host receives it, against every command of the real table: the call is read or refused
// with a sentence, and the argument checker accepts exactly the arguments whose JSON types the declaration
// allows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.h"
#include "fuzz_check.h"
#include "hosts/common/commands.h"
#include "kernel/backend.h"
#include "kernel/commands.h"
#include "platform/fake/fake_platform.h"

namespace {

using lumen::kernel::ArgKind;

const lumen::kernel::CommandTable& table() {
  static lumen::platform::Platform platform =
      lumen::platform::fake::make_fake_platform(std::filesystem::temp_directory_path() / "lumen-fuzz-unused");
  static lumen::hosts::CommandState state(platform);
  static lumen::kernel::Backend backend(platform);
  static const bool registered = [] {
    lumen::hosts::register_all_commands(backend, state);
    return true;
  }();
  (void)registered;
  return backend.commands();
}

// Written from the command surface's types, not from the checker.
bool fits(ArgKind kind, const lumen::common::JsonValue& v) {
  switch (kind) {
    // An integer too long for 64 bits is kept as its digits, and is a number all the same.
    case ArgKind::Text:
      return v.IsString() && !lumen::common::is_big_integer(v);
    case ArgKind::Number:
      return v.IsNumber() || lumen::common::is_big_integer(v);
    case ArgKind::Boolean:
      return v.IsBool();
    case ArgKind::List:
      return v.IsArray();
    case ArgKind::Object:
      return v.IsObject();
    case ArgKind::Any:
      return true;
    case ArgKind::DisplayIndex:
      return v.IsNull() || (v.IsUint64() && !v.IsDouble());
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = lumen::kernel::parse_call(std::string(reinterpret_cast<const char*>(data), size));
  if (!call) {
    const std::string& sentence = call.error().second;
    FUZZ_CHECK(!sentence.empty() && sentence.find('\n') == std::string::npos, "not one sentence");
    lumen::common::JsonDocument id;
    FUZZ_CHECK(lumen::common::parse(call.error().first, id), "the echoed id is not JSON");
    return 0;
  }
  const auto& args = *(*call)->args;
  FUZZ_CHECK(args.IsObject(), "arguments that are not an object reached the checker");
  for (std::string_view name : table().names()) {
    const lumen::kernel::Command& command = *table().find(name);
    bool expected = true;
    for (const auto& spec : command.args) {
      const auto* value = lumen::common::find_member(args, spec.name);
      const bool nullable = spec.or_null || spec.kind == ArgKind::DisplayIndex;
      if (value == nullptr || value->IsNull()) {
        expected = expected && (nullable || (value != nullptr && spec.kind == ArgKind::Any));
      } else {
        expected = expected && fits(spec.kind, *value);
      }
    }
    const auto checked = lumen::kernel::check_arguments(command, args);
    FUZZ_CHECK(checked.has_value() == expected, "%.*s: the checker said %s", static_cast<int>(name.size()),
               name.data(), checked ? "yes" : checked.error().c_str());
    if (!checked) {
      FUZZ_CHECK(checked.error().find(std::string(name)) != std::string::npos,
                 "the sentence does not name %s", std::string(name).c_str());
    }
  }
  return 0;
}
