// The Linux native helper: the child the script runner starts on Linux, in place of the PowerShell script.
// One compact JSON request on standard input, one JSON reply on standard output; every failure is a reply
// with the single member `error` and exit code 0, as the runner expects.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace lumen::native::helper {

// Each operation answers the reply object as JSON text, or the failure's sentence.
using Outcome = std::expected<std::string, std::string>;

// 8-bit RGB or RGBA rows, top to bottom, encoded as a PNG file.
std::expected<std::string, std::string> encode_png(const uint8_t* pixels, uint32_t width, uint32_t height,
                                                   size_t stride, bool alpha);

Outcome convert_heic(std::string_view path);
Outcome capture(const common::JsonValue& request);
Outcome copy_text(std::string_view text);

// Text in other applications.
Outcome snapshot(const common::JsonValue& request);
Outcome paste(const common::JsonValue& request, bool replace);
Outcome queue_paste(const common::JsonValue& request);
Outcome restore_clipboard(const common::JsonValue& request);

// Dictation and the desktop's settings.
Outcome dictate(const common::JsonValue& request);
Outcome open_settings(std::string_view action);

// The request-level dispatch (what main runs on standard input).
Outcome run(const std::string& input);

}  // namespace lumen::native::helper
