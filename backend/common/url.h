// URLs as browsers parse them (the WHATWG URL Standard), so the backend and the page agree on what a typed
// address means. Hosts go through IDNA (libidn2) only when they need it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumen::common {

struct Url {
  std::string scheme;              // lower case, without ':'
  std::string username, password;  // percent-encoded as serialised
  // Serialised host: domain (ASCII), IPv4 dotted, IPv6 with brackets, opaque host, or "" (empty host).
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // null when default or absent
  // Serialised path: "/a/b" (each segment after a '/'), or the opaque path as is when opaque_path is set.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  // The URL serializer (the `href` of a browser's URL object).
  std::string href() const;
  // The serialised origin: "scheme://host[:port]" for http(s), ws(s) and ftp, "null" for opaque origins.
  std::string origin() const;

  // The getters of a browser's URL object, for code that needs exactly those strings.
  std::string protocol() const { return scheme + ":"; }
  std::string host_port() const;  // `host`: the host plus ":port" when a port is set
  std::string hostname() const { return host.value_or(std::string()); }
  std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
  std::string pathname() const { return path; }
  std::string search() const;  // "" or "?query" (an empty query also gives "")
  std::string hash() const;    // "" or "#fragment" (an empty fragment also gives "")

  bool is_special() const;  // ftp, file, http, https, ws or wss
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  friend bool operator==(const Url&, const Url&) = default;
};

// The basic URL parser (no state override). nullopt = failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// "Parse as an absolute URL": the basic URL parser with no base.
inline std::optional<Url> parse_absolute_url(std::string_view input) {
  return parse_url(input, nullptr);
}

// The host parser on its own: the serialised host, or nullopt on failure. `is_opaque` is true for hosts of
// non-special schemes. Input is UTF-8 as it appears between "//" (and any "user@") and the port.
std::optional<std::string> parse_url_host(std::string_view input, bool is_opaque);

// The default port of a special scheme ("http" → 80); nullopt for "file" and every other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace lumen::common
