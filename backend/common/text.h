// Small text helpers shared by modules that read what people typed or servers sent.
#pragma once

#include <string_view>

namespace lumen::common {

// Removes leading and trailing Unicode white space from UTF-8 text: ASCII space and the controls \t \n \v \f
// \r, NEL, no-break space and the other White_Space characters. A pasted key or a server's line may bring any
// of them along.
std::string_view trim_whitespace(std::string_view text);

}  // namespace lumen::common
