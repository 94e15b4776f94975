// The real program, driven over its JSON-lines host the way scripts drive it, against a local provider.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_server.h"
#include "test_support.h"

namespace lumen {
namespace {

using namespace std::chrono_literals;

std::string delta_event(const std::string& id, const std::string& text) {
  return R"({"event":"generation-delta","payload":{"id":")" + id + R"(","text":")" + text + R"("}})";
}

TEST(ProvidersHeadless, AScriptedSessionStreamsStopsAndListsModels) {
  testing::TestServer server;
  // The model named in the body picks the behaviour: a quick three-piece reply, or one piece and then silence
  // that only a stop can end.
  server.http().Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const bool slow = req.body.find(R"("model":"slow-model")") != std::string::npos;
    res.set_chunked_content_provider("text/event-stream", [&server, slow](size_t, httplib::DataSink& sink) {
      const auto piece = [&](const std::string& text) {
        const std::string line = R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
        return sink.write(line.data(), line.size());
      };
      if (slow) {
        piece("waiting");
        server.pause(60s);
        return false;
      }
      piece("Hel");
      piece("lo ");
      piece("wörld");
      sink.write("data: [DONE]\n\n", 14);
      sink.done();
      return true;
    });
  });
  server.script("/v1/models",
                {{R"({"object":"list","data":[{"id":"gpt-b"},{"id":"gpt-a"},{"id":"gpt-a"}]})"}}, 200,
                "application/json");
  server.script("/local/api/tags", {{R"({"models":[{"name":"llama3:8b"},{"name":"gemma:2b"}]})"}}, 200,
                "application/json");

  const testing::TempFolder folder;
  testing::HeadlessChild lumen(folder / "data", {},
                               {"LUMEN_OPENAI_BASE_URL=" + server.base() + "/v1", "no_proxy=127.0.0.1"});

  lumen.send(R"({"id":1,"cmd":"save_key","args":{"provider":"openai","key":"test-key"}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":1,)"), R"({"id":1,"ok":null})");

  const std::string generate =
      R"(,"provider":"openai","endpoint":"","messages":[{"text":"hi"}],"system":"s"}})";
  // A reply that hangs after its first piece keeps streaming while a second request runs to its end beside
  // it.
  lumen.send(R"({"id":2,"cmd":"generate","args":{"id":"slow","model":"slow-model")" + generate);
  EXPECT_EQ(lumen.take_starting(R"({"event")"), delta_event("slow", "waiting"));
  lumen.send(R"({"id":3,"cmd":"generate","args":{"id":"fast","model":"fast-model")" + generate);
  EXPECT_EQ(lumen.take_starting(R"({"id":3,)"), R"({"id":3,"ok":null})");
  // Every piece came out, in order, before the answer.
  EXPECT_EQ(lumen.drain(), (std::vector<std::string>{delta_event("fast", "Hel"), delta_event("fast", "lo "),
                                                     delta_event("fast", "wörld")}));

  lumen.send(R"({"id":4,"cmd":"stop","args":{"id":"slow"}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":4,)"), R"({"id":4,"ok":null})");
  EXPECT_EQ(lumen.take_starting(R"({"id":2,)", 2s), R"({"id":2,"error":"Response stopped"})");

  lumen.send(R"({"id":5,"cmd":"models","args":{"provider":"openai","endpoint":""}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":5,)"), R"({"id":5,"ok":["gpt-a","gpt-b"]})");
  // An Ollama address typed with /v1, as its OpenAI-compatible routes want it, still finds the tag list.
  lumen.send(R"({"id":6,"cmd":"models","args":{"provider":"ollama","endpoint":")" + server.base() +
             R"(/local/v1"}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":6,)"), R"({"id":6,"ok":["gemma:2b","llama3:8b"]})");

  lumen.close_input();
  const int status = lumen.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(lumen.drain().empty());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(testing::header(seen[0], "Authorization"), "Bearer test-key");
}

// A port on 127.0.0.1 where nothing listens: bound to learn a free one, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no port to close";
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A local server that is not running is named with what to check; a key provider's base where nothing answers
// keeps the HTTP stack's own sentence.
TEST(ProvidersHeadless, NothingAnsweringAtALocalServerSaysWhatToCheck) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  const testing::TempFolder folder;
  testing::HeadlessChild lumen(folder / "data", {},
                               {"LUMEN_OPENAI_BASE_URL=" + base + "/v1", "no_proxy=127.0.0.1"});
  lumen.send(R"({"id":1,"cmd":"save_key","args":{"provider":"openai","key":"test-key"}})");
  EXPECT_EQ(lumen.take_starting(R"({"id":1,)"), R"({"id":1,"ok":null})");

  struct Case {
    std::string provider, endpoint, expected_start;
  };
  const Case cases[] = {
      {"ollama", base,
       "Nothing answered at " + base +
           ": start Ollama there, or check the address (Failed to connect to 127.0.0.1"},
      {"lmstudio", base + "/v1/",
       "Nothing answered at " + base + "/v1: start LM Studio there, or check the address (Failed to"},
      {"openai", "", "Failed to connect to 127.0.0.1 port"},
  };
  int id = 2;
  for (const Case& c : cases) {
    for (const std::string command : {"models", "generate"}) {
      SCOPED_TRACE(c.provider + " " + command);
      const std::string tag = "{\"id\":" + std::to_string(id) + ",";
      std::string args = R"("provider":")" + c.provider + R"(","endpoint":")" + c.endpoint + "\"";
      if (command == "generate") args += R"(,"id":"g","model":"m","messages":[{"text":"hi"}],"system":"s")";
      lumen.send(tag + R"("cmd":")" + command + R"(","args":{)" + args + "}}");
      const std::string answer = lumen.take_starting(tag);
      EXPECT_EQ(answer.rfind(tag + "\"error\":\"" + c.expected_start, 0), 0u) << answer;
      ++id;
    }
  }
  lumen.close_input();
  lumen.wait_exit();
}

}  // namespace
}  // namespace lumen
