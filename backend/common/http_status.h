#pragma once

#include <string>
#include <string_view>

namespace lumen::common {

// The standard reason phrase of an HTTP status code ("Too Many Requests"), or empty when it has none.
std::string_view reason_phrase(int status);

// "{status} {reason}", with "<unknown status code>" standing in for a missing reason: "429 Too Many
// Requests".
std::string status_with_reason(int status);

}  // namespace lumen::common
