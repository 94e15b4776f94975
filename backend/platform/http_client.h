// One HTTP request at a time, for the provider calls: libcurl on Linux (linux/http_client.cpp), WinHTTP on
// Windows (windows/http_client.cpp), with the same behaviour. A client is made per request and shares nothing
// with any other: no connection pool, no cookies. Certificates are always verified, redirects are never
// followed (a 3xx is an answer like any other), and proxies come from the standard environment variables (on
// Windows, when none is set, from the system's proxy settings, where Windows users keep them).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/stop_signal.h"

namespace lumen::platform {

// Every request names the program and its version, so a provider's logs (and support) can tell it apart.
inline constexpr std::string_view kUserAgent = "Lumen/" LUMEN_VERSION;

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never echoed in diagnostics
};

struct HttpRequest {
  bool post = false;  // POST with `body`, else GET
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent from this buffer as it is; it must stay put until the transfer ends
};

struct HttpOutcome {
  enum class Kind {
    Complete,     // the whole body was read
    Declined,     // a handler asked to end the transfer
    Stopped,      // the stop signal was set
    IdleTimeout,  // no body bytes for the idle limit
    Failed,       // connection, TLS, protocol or timeout failure; `error` is the sentence
  };
  Kind kind = Kind::Complete;
  std::string error;
  // Failed because nothing answered at the address (the connection was refused or had no route), as opposed
  // to a server that answered badly: the caller can say what to check.
  bool unreachable = false;
};

class HttpClient {
 public:
  // `connect_timeout` bounds setting up the connection; `total_timeout` (zero: none) the whole request.
  // Fails with a sentence when the system's HTTP stack cannot give us a handle.
  static std::expected<HttpClient, std::string> create(std::chrono::milliseconds connect_timeout,
                                                       std::chrono::milliseconds total_timeout = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) = delete;
  ~HttpClient();

  struct Handlers {
    // Called once the final response head is in (interim 1xx heads are skipped). False ends the transfer
    // without reading the body.
    std::function<bool(int status)> on_head;
    // Called with each piece of the body as it arrives. False ends the transfer.
    std::function<bool(std::string_view chunk)> on_body;
  };

  // Runs `request` to its end on the calling thread. `stop` (may be null) ends it at once from any thread,
  // whether it is connecting, waiting for the head or reading the body. `idle_timeout` (zero: none) ends it
  // when, after the head, that long passes without body bytes; each wait gets the full time afresh.
  HttpOutcome perform(const HttpRequest& request, common::StopSignal* stop,
                      std::chrono::milliseconds idle_timeout, const Handlers& handlers);

 private:
  struct Handles;
  explicit HttpClient(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace lumen::platform
