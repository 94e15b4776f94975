// What a native child prints, decoded by the runner: any bytes give either a JSON value or a sentence, a
// success is JSON, a `clipboard` member moves into the backup slot and comes back only as `canRestore`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "native/runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  lumen::native::Runner runner;
  // A backup no child would send, so a change of the slot shows that the reply carried a clipboard.
  const std::string sentinel = R"({"formats":[],"sequence":-424242,"empty":true})";
  runner.set_clipboard_backup(sentinel);
  const auto result = lumen::native::decode_reply(output, runner);
  if (!result) {
    // A string `error` member passes through unchanged, so only the runner's own sentence is known here.
    return 0;
  }
  lumen::common::JsonDocument doc;
  FUZZ_CHECK(lumen::common::parse(*result, doc), "the answer is not JSON: %s", result->c_str());
  const auto* error = lumen::common::find_member(doc, "error");
  FUZZ_CHECK(error == nullptr || !error->IsString(), "a string error came back as a success");
  const auto slot = runner.clipboard_backup();
  if (slot != sentinel) {
    FUZZ_CHECK(doc.IsObject(), "a reply that is not an object changed the backup");
    size_t restore_members = 0;
    for (const auto& m : doc.GetObject()) {
      FUZZ_CHECK(lumen::common::view_of(m.name) != "clipboard", "the clipboard backup reached the page");
      if (lumen::common::view_of(m.name) == "canRestore") {
        ++restore_members;
        FUZZ_CHECK(m.value.IsBool() && m.value.GetBool() == slot.has_value(),
                   "canRestore does not tell the slot");
      }
    }
    FUZZ_CHECK(restore_members == 1, "%zu canRestore members: %s", restore_members, result->c_str());
  }
  return 0;
}
