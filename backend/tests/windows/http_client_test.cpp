// What the WinHTTP client decides for itself, beyond the portable provider suites: which proxy a request
// takes from the standard environment variables, and request headers that could split the request.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/http_client.h"
#include "test_server.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

struct Answer {
  platform::HttpOutcome outcome;
  int status = 0;
  std::string body;
};

Answer get(const std::string& url, std::vector<platform::Header> headers = {}) {
  Answer answer;
  auto client = platform::HttpClient::create(2s, 10s);
  EXPECT_TRUE(client.has_value());
  if (!client) return answer;
  platform::HttpClient::Handlers handlers;
  handlers.on_head = [&](int status) {
    answer.status = status;
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    answer.body.append(chunk);
    return true;
  };
  answer.outcome = client->perform({false, url, std::move(headers), {}}, nullptr, {}, handlers);
  return answer;
}

class ProxyVariables : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const wchar_t* name : {L"http_proxy", L"https_proxy", L"all_proxy", L"no_proxy"}) {
      // A null value deletes the variable instead of setting it to an empty one.
      SetEnvironmentVariableW(name, nullptr);
    }
  }
  static void set(const wchar_t* name, const std::string& value) {
    // Widens byte by byte, which is right for ASCII only; the addresses and host lists used here
    // are ASCII.
    SetEnvironmentVariableW(name, std::wstring(value.begin(), value.end()).c_str());
  }
};

TEST_F(ProxyVariables, ARequestGoesThroughTheNamedProxyUnlessNoProxyListsItsHost) {
  TestServer origin;
  origin.script("/v1/models", {{"from the origin"}}, 200, "text/plain");
  TestServer proxy;
  // A proxy is told the origin's address (in the request target, and always in Host); this one answers every
  // request itself.
  proxy.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from the proxy", "text/plain");
  });
  const std::string url = origin.base() + "/v1/models";
  const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());

  const struct {
    const char* name;
    std::vector<std::pair<const wchar_t*, std::string>> variables;
    std::string answered_by;
  } cases[] = {
      {"no variables", {}, "from the origin"},
      {"http_proxy without a scheme", {{L"http_proxy", proxy_address}}, "from the proxy"},
      {"all_proxy when http_proxy is unset",
       {{L"all_proxy", "http://" + proxy_address + "/"}},
       "from the proxy"},
      {"https_proxy does not serve http", {{L"https_proxy", proxy_address}}, "from the origin"},
      {"no_proxy names the host among others",
       {{L"http_proxy", proxy_address}, {L"no_proxy", "example.com, 127.0.0.1"}},
       "from the origin"},
      {"no_proxy of every host", {{L"http_proxy", proxy_address}, {L"no_proxy", "*"}}, "from the origin"},
      {"no_proxy of other hosts (an address matches only whole)",
       {{L"http_proxy", proxy_address}, {L"no_proxy", "127.0.0.10,.0.1,localhost"}},
       "from the proxy"},
  };
  size_t proxied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    for (const auto& [name, value] : c.variables) set(name, value);
    const Answer answer = get(url);
    ASSERT_EQ(answer.outcome.kind, platform::HttpOutcome::Kind::Complete) << answer.outcome.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answered_by);
    if (c.answered_by == "from the proxy") {
      ++proxied;
      ASSERT_EQ(proxy.requests().size(), proxied);
      EXPECT_EQ(testing::header(proxy.requests().back(), "Host"),
                "127.0.0.1:" + std::to_string(origin.port()));
    }
  }
  EXPECT_EQ(origin.requests().size(), std::size(cases) - proxied);
}

TEST_F(ProxyVariables, AProxyWinHttpCannotSpeakToIsRefusedWithASentence) {
  TestServer origin;
  origin.script("/v1/models", {{"from the origin"}}, 200, "text/plain");
  set(L"http_proxy", "socks5://127.0.0.1:1080");
  const Answer answer = get(origin.base() + "/v1/models");
  EXPECT_EQ(answer.outcome.kind, platform::HttpOutcome::Kind::Failed);
  EXPECT_EQ(answer.outcome.error, "The proxy set in http_proxy cannot be used: give it as http://host:port.");
  EXPECT_TRUE(origin.requests().empty());
}

// A proxy that lets through only what carries one of the answers it accepts, and asks the rest to sign in.
void ask_for_sign_in(TestServer& proxy, std::vector<std::string> challenges, std::string accepted) {
  proxy.http().Get(".*", [challenges = std::move(challenges), accepted = std::move(accepted)](
                             const httplib::Request& req, httplib::Response& res) {
    const auto given = req.headers.find("Proxy-Authorization");
    if (!accepted.empty() && given != req.headers.end() && given->second == accepted) {
      res.set_content("from the proxy", "text/plain");
      return;
    }
    res.status = 407;
    for (const auto& challenge : challenges) res.headers.emplace("Proxy-Authenticate", challenge);
    res.set_content("sign in first", "text/plain");
  });
}

TEST_F(ProxyVariables, AProxyThatAsksToSignInIsAnsweredWithTheNameAndPasswordOfItsAddress) {
  TestServer origin;
  origin.script("/v1/models", {{"from the origin"}}, 200, "text/plain");
  TestServer proxy;
  // "student:pa ss" in Base64.
  ask_for_sign_in(proxy, {"Basic realm=\"school\""}, "Basic c3R1ZGVudDpwYSBzcw==");
  set(L"http_proxy", "http://student:pa%20ss@127.0.0.1:" + std::to_string(proxy.port()));
  const Answer answer = get(origin.base() + "/v1/models");
  ASSERT_EQ(answer.outcome.kind, platform::HttpOutcome::Kind::Complete) << answer.outcome.error;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "from the proxy");
  EXPECT_TRUE(origin.requests().empty());
}

TEST_F(ProxyVariables, AProxySignInLumenCannotGiveEndsTheRequestWithASentence) {
  const struct {
    const char* name;
    std::vector<std::string> challenges;
    std::string address_sign_in;  // user:password@ in the proxy's address, if any
  } cases[] = {
      // Basic carries no Windows sign-in: without a name and password there is nothing to answer.
      {"Basic, no name and password", {"Basic realm=\"school\""}, ""},
      // A name and password the proxy refuses: answered, refused, and not tried for ever.
      {"Basic, refused", {"Basic realm=\"school\""}, "student:wrong@"},
      // Windows sign-in through NTLM, which this proxy never accepts (and Wine cannot give).
      {"NTLM", {"NTLM"}, ""},
      {"nothing WinHTTP speaks", {"Bearer realm=\"school\""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer origin;
    origin.script("/v1/models", {{"from the origin"}}, 200, "text/plain");
    TestServer proxy;
    ask_for_sign_in(proxy, c.challenges, "");
    set(L"http_proxy", "http://" + c.address_sign_in + "127.0.0.1:" + std::to_string(proxy.port()));
    const Answer answer = get(origin.base() + "/v1/models");
    EXPECT_EQ(answer.outcome.kind, platform::HttpOutcome::Kind::Failed);
    EXPECT_EQ(answer.outcome.error,
              "The network's proxy asks for a sign-in that Lumen could not give; ask the network's "
              "administrator, or put the proxy's user name and password in https_proxy "
              "(http://name:password@host:port).");
    EXPECT_GE(proxy.requests().size(), 1u);
    EXPECT_LE(proxy.requests().size(), 4u) << proxy.requests().size();
    EXPECT_TRUE(origin.requests().empty());
  }
}

TEST(WindowsHttpClient, AServerThatAsksForAWindowsSignInGetsNone) {
  TestServer origin;
  origin.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.headers.emplace("WWW-Authenticate", "Negotiate");
    res.headers.emplace("WWW-Authenticate", "NTLM");
    res.set_content("who are you", "text/plain");
  });
  const Answer answer = get(origin.base() + "/v1/models");
  ASSERT_EQ(answer.outcome.kind, platform::HttpOutcome::Kind::Complete) << answer.outcome.error;
  EXPECT_EQ(answer.status, 401);
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(testing::header(origin.requests()[0], "Authorization"), "<absent>");
}

TEST(WindowsHttpClient, AHeaderHoldingALineBreakIsNeverSent) {
  TestServer origin;
  origin.script("/v1/models", {{"{}"}}, 200, "application/json");
  for (const auto& header : std::vector<platform::Header>{{"x-api-key", "key\r\nX-Injected: 1", true},
                                                          {"x-api-key", "key\nGET / HTTP/1.1", true},
                                                          {"x-bad\r\nname", "v", false}}) {
    const Answer answer = get(origin.base() + "/v1/models", {header});
    EXPECT_EQ(answer.outcome.kind, platform::HttpOutcome::Kind::Failed);
    EXPECT_EQ(answer.outcome.error, "A request header holds a line break, so the request was not sent.");
  }
  EXPECT_TRUE(origin.requests().empty());

  // The same header without the break goes out as given.
  const Answer fine = get(origin.base() + "/v1/models", {{"x-api-key", "key", true}});
  ASSERT_EQ(fine.outcome.kind, platform::HttpOutcome::Kind::Complete) << fine.outcome.error;
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(testing::header(origin.requests()[0], "x-api-key"), "key");
}

// Run through with_untrusted_tls_server.sh, which serves HTTPS with a certificate no authority signed.
TEST(UntrustedTls, ACertificateNoAuthoritySignedEndsTheRequestWithASentence) {
  wchar_t url[256];
  const DWORD length = GetEnvironmentVariableW(L"LUMEN_UNTRUSTED_TLS_URL", url, 256);
  if (length == 0 || length >= 256) GTEST_SKIP() << "needs the server of with_untrusted_tls_server.sh";
  const Answer answer = get(std::string(url, url + length));
  EXPECT_EQ(answer.outcome.kind, platform::HttpOutcome::Kind::Failed);
  EXPECT_EQ(answer.status, 0);
  // Windows names the failed check; some WinHTTP implementations report only that TLS could not be set up.
  const std::string& error = answer.outcome.error;
  EXPECT_TRUE(error.starts_with("SSL certificate problem: ") ||
              error.starts_with("A secure connection to 127.0.0.1"))
      << error;
}

}  // namespace
}  // namespace lumen
