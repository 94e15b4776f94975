// Provider connections verify the server's certificate: against a local HTTPS server whose certificate is
// self-signed, generation and model lists fail with libcurl's certificate sentence and nothing is streamed,
// while a client told to trust that certificate gets the stream from the same server. The build defines
// CPPHTTPLIB_OPENSSL_SUPPORT (cpp-httplib's pkg-config flags), which brings in its TLS server.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "test_support.h"

namespace lumen {
namespace {

constexpr const char* kStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"secret reply\"}}]}\n\n"
    "data: [DONE]\n\n";

class TlsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ::setenv("no_proxy", "127.0.0.1", 1);
    cert_ = folder / "cert.pem";
    key_ = folder / "key.pem";
    // A certificate that names the address the client dials, so the only thing wrong with it is who signed
    // it.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key_.string() + "' -out '" + cert_.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";

    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    ASSERT_TRUE(server_->is_valid());
    const auto answer = [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(kStream, "text/event-stream");
    };
    server_->Post("/v1/chat/completions", answer);
    server_->Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(R"({"data":[{"id":"m1"}]})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("LUMEN_OPENAI_BASE_URL", ("https://127.0.0.1:" + std::to_string(port_) + "/v1").c_str(), 1);
    ASSERT_TRUE(call("save_key", R"({"provider":"openai","key":"sk-test-key"})"));
  }

  void TearDown() override {
    ::unsetenv("LUMEN_OPENAI_BASE_URL");
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    BackendTest::TearDown();
  }

  std::filesystem::path cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

TEST_F(TlsTest, ASelfSignedServerIsRefusedAndNothingStreams) {
  // The server works for a client that trusts its certificate.
  httplib::SSLClient trusting("127.0.0.1", port_);
  trusting.set_ca_cert_path(cert_.c_str());
  trusting.enable_server_certificate_verification(true);
  auto direct = trusting.Post("/v1/chat/completions", "{}", "application/json");
  ASSERT_TRUE(direct) << httplib::to_string(direct.error());
  EXPECT_EQ(direct->body, kStream);
  ASSERT_EQ(requests_.load(), 1);

  const auto reply = call("generate", R"({"id":"r1","provider":"openai","endpoint":"","model":"gpt-test",)"
                                      R"("messages":[{"role":"user","text":"hi"}],"system":""})");
  ASSERT_FALSE(reply) << *reply;
  EXPECT_TRUE(reply.error().starts_with("SSL certificate problem: self")) << reply.error();
  EXPECT_EQ(reply.error().find('\n'), std::string::npos);

  const auto models = call("models", R"({"provider":"openai","endpoint":""})");
  ASSERT_FALSE(models) << *models;
  EXPECT_TRUE(models.error().starts_with("SSL certificate problem: self")) << models.error();

  // The handshake failed before any request reached the server, and no text reached the page.
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_TRUE(static_cast<platform::fake::RecordingEvents&>(*platform.events).events().empty());
}

}  // namespace
}  // namespace lumen
