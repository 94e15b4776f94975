// The provider HTTP client of builds that have no HTTP stack yet (the Windows cross build: Debian ships no
// mingw-w64 libcurl, and the WinHTTP client is still to be written). Every provider call then fails with one
// plain sentence, the same way a connection failure would; the rest of the program works unchanged.
#include "providers/http_client.h"

namespace lumen::providers {

struct HttpClient::Handles {};

std::expected<HttpClient, std::string> HttpClient::create(std::chrono::milliseconds, std::chrono::milliseconds) {
  return std::unexpected(std::string("This build of Lumen cannot connect to model providers."));
}

HttpClient::HttpClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::perform(const HttpRequest&, main::StopSignal*, std::chrono::milliseconds, const Handlers&) {
  return HttpOutcome{HttpOutcome::Kind::Failed, "This build of Lumen cannot connect to model providers."};
}

}  // namespace lumen::providers
