// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' filling, no line breaks), strict on input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumen::common {

std::string base64_encode(std::string_view bytes);

// Nothing but the canonical form decodes: the length is a multiple of four, '=' appears only as the final
// filling, no whitespace, and the unused bits of the last character are zero.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lumen::common
