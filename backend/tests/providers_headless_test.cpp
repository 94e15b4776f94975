// The real program, driven over its JSON-lines host the way scripts drive it, against a local provider.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

}  // namespace
}  // namespace lumen
