// Bad input at the boundary: every command of the table, called through the real headless program with each
// argument missing, of every wrong JSON type, and oversized, answers one sentence and leaves the state files
// and the stored keys as they were. The command list and the argument declarations come from the table
// itself, so a command added later is covered without touching this file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "test_support.h"

namespace lumen {
namespace {

using kernel::ArgKind;
using testing::read_text;
using testing::write_text;

// One sample of every JSON type, with the argument kinds that accept it. Written out here rather than taken
// from the checker, so a checker that lets a wrong type through is caught.
struct Sample {
  std::string json;
  std::set<ArgKind> accepted_by;
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {R"("some text")", {ArgKind::Text, ArgKind::Any}},
      {"0", {ArgKind::Number, ArgKind::Any, ArgKind::DisplayIndex}},
      {"1.5", {ArgKind::Number, ArgKind::Any}},
      {"-1", {ArgKind::Number, ArgKind::Any}},
      {"1.0", {ArgKind::Number, ArgKind::Any}},
      {"true", {ArgKind::Boolean, ArgKind::Any}},
      {"null", {ArgKind::Any}},  // and every argument that may be null
      {"[]", {ArgKind::List, ArgKind::Any}},
      {"{}", {ArgKind::Object, ArgKind::Any}},
  };
  return all;
}

// A value every kind accepts, for the arguments a case is not about.
std::string plain_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return R"("")";
    case ArgKind::Number:
      return "0";
    case ArgKind::Boolean:
      return "false";
    case ArgKind::List:
      return "[]";
    case ArgKind::Object:
      return "{}";
    case ArgKind::Any:
    case ArgKind::DisplayIndex:
      return "null";
  }
  return "null";
}

// Oversized values: larger than any sensible argument, and shaped to hurt (deep nesting, extreme numbers).
struct Oversized {
  std::string name;
  std::string json;
  std::set<ArgKind> accepted_by;
};

std::vector<Oversized> oversized_values() {
  const std::string long_text = "\"" + std::string(3'000'000, 'x') + "\"";
  std::string long_list = "[";
  for (int i = 0; i < 300'000; ++i) long_list += i == 0 ? "{}" : ",{}";
  long_list += "]";
  std::string wide_object = "{";
  for (int i = 0; i < 100'000; ++i) wide_object += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":\"v\"";
  wide_object += "}";
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  return {
      {"3 MB text", long_text, {ArgKind::Text, ArgKind::Any}},
      {"300,000-item list", long_list, {ArgKind::List, ArgKind::Any}},
      {"100,000-member object", wide_object, {ArgKind::Object, ArgKind::Any}},
      {"200,000 levels of nesting", deep, {ArgKind::List, ArgKind::Any}},
      {"1e308", "1e308", {ArgKind::Number, ArgKind::Any}},
      {"-1e308", "-1e308", {ArgKind::Number, ArgKind::Any}},
      {"2^64-1", "18446744073709551615", {ArgKind::Number, ArgKind::Any, ArgKind::DisplayIndex}},
      {"-2^63", "-9223372036854775808", {ArgKind::Number, ArgKind::Any}},
  };
}

struct Case {
  std::string command, argument, what;
  std::string args_json;
  bool must_fail;  // a wrong or missing argument: refused by the checker, naming argument and command
};

std::string args_with(const kernel::Command& command, std::string_view argument,
                      const std::optional<std::string>& value) {
  std::string out = "{";
  for (const kernel::ArgSpec& spec : command.args) {
    std::string v;
    if (spec.name == argument) {
      if (!value) continue;
      v = *value;
    } else {
      v = plain_value(spec.kind);
    }
    if (out.size() > 1) out += ",";
    out += common::quote(spec.name) + ":" + v;
  }
  return out + "}";
}

std::vector<Case> cases_for(const kernel::Command& command) {
  std::vector<Case> cases;
  const auto oversized = oversized_values();
  for (const kernel::ArgSpec& spec : command.args) {
    const bool nullable = spec.or_null || spec.kind == ArgKind::DisplayIndex;
    const std::string cmd(command.name), arg(spec.name);
    if (!nullable) cases.push_back({cmd, arg, "missing", args_with(command, spec.name, std::nullopt), true});
    for (const Sample& s : samples()) {
      const bool ok = s.accepted_by.contains(spec.kind) || (s.json == "null" && nullable);
      if (!ok) cases.push_back({cmd, arg, "given " + s.json, args_with(command, spec.name, s.json), true});
    }
    for (const Oversized& o : oversized) {
      const bool ok = o.accepted_by.contains(spec.kind);
      cases.push_back({cmd, arg, "given a " + o.name, args_with(command, spec.name, o.json), !ok});
    }
  }
  return cases;
}

std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    out[entry.path().filename().string()] = read_text(entry.path());
  }
  return out;
}

TEST(BadInput, EveryCommandAnswersBadArgumentsWithOneSentenceAndChangesNothing) {
  const testing::TempFolder folder;
  // The table as the program builds it.
  platform::Platform table_platform = platform::fake::make_fake_platform(folder / "unused");
  hosts::CommandState table_state(table_platform);
  kernel::Backend table_backend(table_platform);
  hosts::register_all_commands(table_backend, table_state);
  const auto names = table_backend.commands().names();
  ASSERT_GE(names.size(), 10u);

  std::vector<Case> cases;
  size_t commands_with_arguments = 0;
  for (std::string_view name : names) {
    const kernel::Command* command = table_backend.commands().find(name);
    ASSERT_NE(command, nullptr);
    if (!command->args.empty()) ++commands_with_arguments;
    auto more = cases_for(*command);
    cases.insert(cases.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  ASSERT_GE(commands_with_arguments, 8u);

  // A stored history and backup whose bytes must survive every call, and one stored key.
  const auto data = folder / "data";
  std::filesystem::create_directories(data);
  write_text(data / "state.json", R"({"conversations":[{"id":"a"}],"settings":{"models":{}},"version":1})");
  write_text(data / "state.backup.json", R"({"conversations":[],"settings":{"models":{}},"version":1})");
  const auto before = files_in(data);

  std::string input = R"({"id":"key","cmd":"save_key","args":{"provider":"openai","key":"sk-stored"}})"
                      "\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":)" + common::quote(cases[i].command) +
             R"(,"args":)" + cases[i].args_json + "}\n";
  }
  input += R"({"id":"keys","cmd":"key_status","args":{}})"
           "\n";
  input += R"({"id":"load","cmd":"load_state","args":{}})"
           "\n";
  const auto run = testing::run_headless(data, input, {}, {"ASAN_OPTIONS=detect_leaks=0"});
  input.clear();
  ASSERT_EQ(run.status, 0);

  // Task commands may answer out of order: match answers by id.
  std::map<std::string, std::string> answers;  // id → the error sentence, or "ok:" + result
  std::istringstream out(run.output);
  for (std::string line; std::getline(out, line);) {
    common::JsonDocument doc;
    ASSERT_TRUE(common::parse(line, doc)) << line.substr(0, 300);
    const auto* id = common::find_member(doc, "id");
    if (id == nullptr) continue;  // an event
    const std::string key = id->IsString() ? std::string(common::view_of(*id)) : common::to_sorted_json(*id);
    if (const auto* error = common::find_member(doc, "error")) {
      ASSERT_TRUE(error->IsString());
      answers[key] = common::view_of(*error);
    } else {
      answers[key] = "ok:" + common::to_sorted_json(*common::find_member(doc, "ok"));
    }
  }

  size_t refused = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label = c.command + " with " + c.argument + " " + c.what;
    auto found = answers.find(std::to_string(i));
    ASSERT_NE(found, answers.end()) << label << ": no answer";
    const std::string& answer = found->second;
    if (c.must_fail) {
      ++refused;
      EXPECT_FALSE(answer.starts_with("ok:")) << label << " ran: " << answer.substr(0, 200);
      EXPECT_NE(answer.find(c.argument), std::string::npos) << label << ": " << answer;
      EXPECT_NE(answer.find(c.command), std::string::npos) << label << ": " << answer;
    }
    if (!answer.starts_with("ok:")) {
      // One sentence: a short single line, never an echo of the oversized value.
      EXPECT_FALSE(answer.empty()) << label;
      EXPECT_EQ(answer.find('\n'), std::string::npos) << label << ": " << answer;
      EXPECT_LT(answer.size(), 300u) << label << ": " << answer.substr(0, 300);
    }
  }
  EXPECT_GT(refused, 100u);

  EXPECT_EQ(answers["keys"], R"(ok:{"anthropic":false,"google":false,"openai":true,"openrouter":false})");
  EXPECT_EQ(answers["load"], R"(ok:{"conversations":[{"id":"a"}],"settings":{"models":{}},"version":1})");
  EXPECT_EQ(files_in(data), before);
}

}  // namespace
}  // namespace lumen
