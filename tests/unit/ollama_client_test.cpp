// The model-server client in process, against the model-server double.
#include <gtest/gtest.h>

#include "common/http/response.h"
#include "manager/ollama/client.h"
#include "tests/support/http_client.h"
#include "tests/support/model_server_double.h"
#include "tests/support/recorder.h"
#include "tests/support/scripted_peer.h"

namespace orvane::ollama {
namespace {

TEST(OllamaClient, ModeAndModelRules) {
  auto c = NewClient("http://127.0.0.1:1///", "mistral:7b");
  EXPECT_EQ(c->GetBaseURL(), "http://127.0.0.1:1");
  EXPECT_EQ(c->GetMode(), "dummy");
  for (const char* ignored : {"EXPERT", "", "safe"}) {
    c->SetMode(ignored);
    EXPECT_EQ(c->GetMode(), "dummy") << ignored;
  }
  c->SetMode("expert");
  EXPECT_EQ(c->GetMode(), "expert");
  c->SetModel("");
  EXPECT_EQ(c->GetModel(), "mistral:7b");
  c->SetModel("llama3:8b");
  EXPECT_EQ(c->GetModel(), "llama3:8b");
}

TEST(OllamaClient, OneShotQuestion) {
  testing::ModelServerDouble server(
      R"({"chat":[{"tokens":["Change ","sans ","risque."],"done_content":" OK"}]})");
  auto c = NewClient(server.url(), "mistral:7b");
  c->SetMode("expert");  // the mode plays no part here
  auto answer =
      c->ChatWithPrompt(Context(), "Tu relis des changements.", "hostnamectl set-hostname gpu");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "Change sans risque. OK");
  const auto sent = json::parse(std::string(server.requests().back().at("body").as_string()));
  EXPECT_EQ(sent->at("stream"), false);
  const auto& messages = sent->at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("content"), "Tu relis des changements.");
  EXPECT_EQ(messages[1].at("role"), "user");

  server.setScenario(R"({"chat":[{"status":500,"body":"panne"}]})");
  EXPECT_EQ(c->ChatWithPrompt(Context(), "s", "u").error().message(),
            "erreur Ollama (HTTP 500): panne");
}

TEST(OllamaClient, Failures) {
  const int closed = testing::freePort();
  auto down = NewClient("http://127.0.0.1:" + std::to_string(closed), "m");
  const std::string refused =
      "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused";
  EXPECT_EQ(down->ChatWithPrompt(Context(), "s", "u").error().message(),
            "erreur de connexion a Ollama: Post \"http://127.0.0.1:" + std::to_string(closed) +
                "/api/chat\": " + refused);
  EXPECT_EQ(down->ListModels(Context()).error().message(),
            "Ollama inaccessible: Get \"http://127.0.0.1:" + std::to_string(closed) +
                "/api/tags\": " + refused);
  const auto [available, message] = down->IsAvailable(Context());
  EXPECT_FALSE(available);
  EXPECT_TRUE(message.starts_with("Ollama inaccessible: Get ")) << message;

  auto bad = NewClient("http://[::1", "m");
  const auto [badAvailable, badMessage] = bad->IsAvailable(Context());
  EXPECT_FALSE(badAvailable);
  EXPECT_TRUE(badMessage.starts_with("erreur: parse ")) << badMessage;
  EXPECT_TRUE(
      bad->ListModels(Context()).error().message().starts_with("erreur creation requete: "));
}

// A header field of 64 KiB or more cannot be held by the answer's parser:
// the exchange fails instead of the process.
TEST(OllamaClient, AnswerTooLargeToHoldIsAnError) {
  const std::string big(70000, 'h');
  for (const std::string& answer :
       {"HTTP/1.1 200 OK\r\nX-" + big + ": 1\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 200 OK\r\nX: " + big + "\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX: " + big +
            "\r\n\r\n"}) {
    testing::ScriptedPeer peer(answer);
    auto c = NewClient(peer.url(), "m");
    auto models = c->ListModels(Context());
    ASSERT_FALSE(models.ok());
    EXPECT_TRUE(models.error().message().find("malformed HTTP response") != std::string::npos)
        << models.error().message();
  }
}

TEST(OllamaClient, StreamingNeedsAWriterThatFlushes) {
  testing::ModelServerDouble server;
  auto c = NewClient(server.url(), "mistral:7b");
  class Stream final : public http::Handler {
   public:
    explicit Stream(Client& c) : c_(c) {}
    void serveHTTP(http::ResponseWriter& w, http::Request& r) override {
      status = c_.ChatStream(r.context(), {{"user", "bonjour"}}, w);
    }
    Status status;

   private:
    Client& c_;
  } handler(*c);
  auto rec = testing::record(handler, "POST", "/api/chat", {}, /*streaming=*/false);
  EXPECT_EQ(handler.status.error().message(), "streaming HTTP non supporte");
  EXPECT_EQ(rec.response.body, "");
}

TEST(OllamaClient, CancellationStopsTheExchangeAtOnce) {
  testing::ModelServerDouble server(R"({"chat":[{"first_byte_delay_ms":20000,"tokens":["x"]}]})");
  auto c = NewClient(server.url(), "mistral:7b");
  CancelSource source;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c->ChatWithPrompt(source.context(), "s", "u");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error().message(), "erreur de connexion a Ollama: Post \"" + server.url() +
                                     "/api/chat\": context canceled");
}

// What a dashboard receives from one streamed chat.
std::string streamed(Client& c) {
  class Stream final : public http::Handler {
   public:
    explicit Stream(Client& c) : c_(c) {}
    void serveHTTP(http::ResponseWriter& w, http::Request& r) override {
      EXPECT_TRUE(c_.ChatStream(r.context(), {{"user", "bonjour"}}, w).ok());
    }

   private:
    Client& c_;
  } handler(c);
  return testing::record(handler, "POST", "/api/chat").response.body;
}

TEST(OllamaClient, BrokenTextsFromTheServerReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  testing::ScriptedPeer server(testing::ndjsonAnswer({
      R"({"message":{"role":"assistant","content":"a\ud800b\n"},"done":false})",
      // Bytes that are not UTF-8 inside the first of two code blocks.
      "{\"message\":{\"role\":\"assistant\",\"content\":\"```bash\\nls \xFF\\n```\\n"
      "Texte\\n```bash\\necho ok\\n```\"},\"done\":false}",
      R"({"message":{"role":"assistant","content":""},"done":true})",
  }));
  auto c = NewClient(server.url(), "m");
  EXPECT_EQ(streamed(*c), "{\"type\":\"token\",\"content\":\"a" + fffd +
                              "b\\n\"}\n"
                              "{\"type\":\"token\",\"content\":\"```bash\\nls " +
                              fffd +
                              "\\n```\\nTexte\\n```bash\\necho ok\\n```\"}\n"
                              "{\"type\":\"done\",\"content\":\"\",\"commands\":[\"ls " +
                              fffd + "\",\"echo ok\"]}\n");
}

TEST(OllamaClient, ServerAddressForms) {
  testing::ScriptedPeer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
      R"({"models":[]})");
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  // Credentials in the address become basic authentication, unescaped.
  auto withCredentials = NewClient("http://us%40er:p%3Ass@" + hostPort, "m");
  ASSERT_TRUE(withCredentials->ListModels(Context()).ok());
  const std::string sent = server.requests().back();
  EXPECT_NE(sent.find("\r\nAuthorization: Basic dXNAZXI6cDpzcw==\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nHost: " + hostPort + "\r\n"), std::string::npos) << sent;
  // The scheme is read without regard to case.
  auto upper = NewClient("HTTP://" + hostPort, "m");
  ASSERT_TRUE(upper->ListModels(Context()).ok());
  EXPECT_EQ(server.requests().back().find("Authorization"), std::string::npos);
  // A password never shows in an error.
  const int closed = testing::freePort();
  auto down = NewClient("http://admin:s3cret@127.0.0.1:" + std::to_string(closed), "m");
  const std::string error = down->ListModels(Context()).error().message();
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_TRUE(error.starts_with("Ollama inaccessible: Get \"http://admin:xxxxx@127.0.0.1:"))
      << error;
}

}  // namespace
}  // namespace orvane::ollama
