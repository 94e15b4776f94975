#include "features/open_link.h"

#include "common/url.h"

namespace lumen::features {

std::expected<void, std::string> open_link(platform::Launcher& launcher, const std::string& url) {
  const auto parsed = common::parse_absolute_url(url);
  if (!parsed) return std::unexpected(std::string("Invalid URL"));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->username.empty() ||
      !parsed->password.empty()) {
    return std::unexpected(std::string("Only HTTP and HTTPS links can be opened"));
  }
  // The parser skips tabs and line breaks and the address goes on exactly as received, so they would reach
  // the browser (through xdg-open, or rundll32's command line) byte for byte. No real link holds a control
  // character.
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return std::unexpected(
          std::string("Links with line breaks, tabs or other control characters are not opened."));
    }
  }
  return launcher.open_url(url);
}

}  // namespace lumen::features
