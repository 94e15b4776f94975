#include "main/open_link.h"

#include "common/url.h"

namespace lumen::main {

std::expected<void, std::string> open_link(platform::Launcher& launcher, const std::string& url) {
  const auto parsed = common::parse_absolute_url(url);
  if (!parsed) return std::unexpected(std::string("Invalid URL"));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->username.empty() ||
      !parsed->password.empty()) {
    return std::unexpected(std::string("Only HTTP and HTTPS links can be opened"));
  }
  return launcher.open_url(url);
}

}  // namespace lumen::main
