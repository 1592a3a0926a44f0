// The speech endpoints against the speech-server double, which listens on
// port 9000 of a network namespace of the test's (the manager's fixed
// address is localhost:9000) and hashes every upload it receives.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <random>
#include <thread>

#include "common/json.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"
#include "tests/support/speech_server_double.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kLimit = 209'715'200;
const std::string kBoundary = "----orvaneBoundary7MA4YWxkTrZu0gW";
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;

// A form as the dashboard sends it: the audio file, then the fields.
std::string form(const std::string& audio) {
  std::string b;
  b += "--" + kBoundary +
       "\r\nContent-Disposition: form-data; name=\"file\"; "
       "filename=\"note.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
  b += audio;
  for (const auto& [k, v] : {std::pair{"model", "Systran/faster-whisper-small"},
                             std::pair{"response_format", "json"}, std::pair{"language", "fr"}}) {
    b +=
        "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v;
  }
  return b + "\r\n--" + kBoundary + "--\r\n";
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class WhisperTest : public ::testing::Test {
 protected:
  ManagerProcess& manager(std::map<std::string, std::string> env = {}) {
    if (!manager_)
      manager_ = std::make_unique<ManagerProcess>(
          ManagerOptions{.binary = ORVANE_MANAGER_TEST_BIN, .env = std::move(env)});
    return *manager_;
  }
  HttpResponse transcribe(const std::string& body, const std::string& type = kFormType) {
    return request(manager().port(), "POST", "/api/whisper/transcribe",
                   {"Content-Type: " + type, "Cookie: secret=1"}, body);
  }

  PrivateNetwork net_;
  std::unique_ptr<ManagerProcess> manager_;
};

TEST_F(WhisperTest, Status) {
  ManagerProcess& m = manager();
  // Nobody on port 9000 yet.
  auto r = request(m.port(), "GET", "/api/whisper/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"available\":false,\"error\":\"Service Whisper non disponible: Get "
            "\\\"http://localhost:9000/v1/models\\\": dial tcp 127.0.0.1:9000: connect: connection "
            "refused\"}\n");

  SpeechServerDouble speech(R"({"models":["Systran/faster-whisper-small","large-v3"]})");
  r = request(m.port(), "GET", "/api/whisper/status");
  EXPECT_EQ(r.body,
            "{\"available\":true,\"models\":[\"Systran/faster-whisper-small\",\"large-v3\"]}\n");
  speech.setScenario(R"({"models":[]})");
  EXPECT_EQ(request(m.port(), "GET", "/api/whisper/status").body, "{\"available\":true}\n");
  for (const char* body : {"<html>busy</html>", "[1,2]", R"({"data":"x"})"}) {
    json::Writer w;
    w.beginObject();
    json::member(w, "models_body", body);
    w.endObject();
    speech.setScenario(w.take());
    EXPECT_EQ(request(m.port(), "GET", "/api/whisper/status").body,
              "{\"available\":true,\"error\":\"Impossible de lire la liste des modeles\"}\n")
        << body;
  }
}

TEST_F(WhisperTest, UploadReachesTheServerByteForByteAndTheAnswerComesBack) {
  SpeechServerDouble speech;
  const std::string body = form(randomBytes(3 << 20));
  auto r = transcribe(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"text":"Bonjour, ceci est une transcription."})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Received-Hash"), speechHash(body));
  EXPECT_EQ(r.header("X-Received-Bytes"), std::to_string(body.size()));
  auto uploads = speech.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(std::string(uploads[0].at("content_type").as_string()), kFormType);
  EXPECT_EQ(uploads[0].at("outcome"), "completed");

  // The server's own error statuses and bodies, as they are.
  speech.setScenario(
      R"({"status":422,"content_type":"application/problem+json","body":{"detail":"bad model"}})");
  r = transcribe(form("RIFF"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.header("Content-Type"), "application/problem+json");
  EXPECT_EQ(r.body, R"({"detail":"bad model"})");
  // Not a form: the server judges it, the relay does not look.
  r = transcribe("just text", "text/plain");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("malformed multipart body"), std::string::npos);
  // Subtitles in pieces.
  speech.setScenario(R"({"content_type":"text/vtt","chunks":["WEBVTT\n\n","00:00.000 --> ",
                        "00:01.000\nBonjour\n"]})");
  r = transcribe(form("RIFF"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/vtt");
  EXPECT_EQ(r.body, "WEBVTT\n\n00:00.000 --> 00:01.000\nBonjour\n");
}

TEST_F(WhisperTest, AnswerIsRelayedAsItIsRead) {
  SpeechServerDouble speech(R"({"content_type":"text/plain","chunks":["Bonjour ","le monde"],
                                "chunk_delay_ms":5000})");
  const std::string body = form("RIFF");
  Connection c(manager().port());
  ASSERT_TRUE(
      c.send("POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto head = c.readHead(4s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The first piece arrives while the server still holds back the second.
  const std::string first = c.readSome(4s);
  EXPECT_NE(first.find("Bonjour "), std::string::npos) << first;
  EXPECT_EQ(first.find("le monde"), std::string::npos) << first;
}

TEST_F(WhisperTest, AnswerCutShortReachesTheClientBroken) {
  SpeechServerDouble speech(
      R"({"content_type":"text/plain","chunks":["Bonjour ","le monde"],"break_after":1})");
  const std::string body = form("RIFF");
  Connection c(manager().port());
  ASSERT_TRUE(
      c.send("POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto head = c.readHead(10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // What arrived, then the end of the connection without the body's end.
  ASSERT_TRUE(c.waitClosed(10s));
  const std::string rest = c.readSome(0ms);
  EXPECT_NE(rest.find("Bonjour "), std::string::npos) << rest;
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << rest;
  EXPECT_TRUE(manager().waitForLog("Reponse Whisper interrompue: "));
}

// Past the transcriptions allowed at once (one here) the next is refused
// with 429 until the first is done.
TEST_F(WhisperTest, TranscriptionsAtOnceAreBounded) {
  SpeechServerDouble speech(R"({"delay_ms":2000})");
  ManagerProcess& m = manager({{"ORVANE_TEST_MAX_TRANSCRIPTIONS", "1"}});
  const std::string body = form("RIFF");
  Connection first(m.port());
  ASSERT_TRUE(
      first.send("POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  for (int i = 0; i < 500 && speech.uploads().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(speech.uploads().size(), 1u);  // the first one is at the speech server
  auto refused = transcribe(body);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"Trop de transcriptions en cours (1 au plus)\"}\n");
  auto r = first.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The slot comes back as the handler ends, a moment after the client has
  // read the last byte of the answer.
  int status = 429;
  for (int i = 0; i < 100 && status == 429; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    status = transcribe(body).status;
  }
  EXPECT_EQ(status, 200);
}

// An upload of declared length goes from socket to socket: what came with
// the header and what follows, after "100 Continue" or without, byte for
// byte; the connection then carries the next request.
TEST_F(WhisperTest, UploadsFollowOneAnotherOnAConnection) {
  SpeechServerDouble speech;
  Connection c(manager().port());
  for (const bool expectContinue : {true, false, false}) {
    SCOPED_TRACE(expectContinue ? "after 100 Continue" : "at once");
    const std::string body = form(randomBytes(expectContinue ? 3 << 20 : 5 << 18));
    ASSERT_TRUE(c.send("POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                       kFormType + "\r\nContent-Length: " + std::to_string(body.size()) +
                       (expectContinue ? "\r\nExpect: 100-continue" : "") + "\r\n\r\n"));
    if (expectContinue) {
      EXPECT_EQ(c.readSome(5s), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    ASSERT_TRUE(c.send(body));
    auto r = c.readResponse(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->header("X-Received-Hash"), speechHash(body));
  }
  EXPECT_EQ(speech.uploads().size(), 3u);
}

// A client that leaves mid-upload cuts the upload at the speech server too.
TEST_F(WhisperTest, AnUploadCutByTheClientIsCutAtTheServer) {
  SpeechServerDouble speech;
  {
    Connection c(manager().port());
    ASSERT_TRUE(c.send(
        "POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType +
        "\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n" + randomBytes(1 << 20)));
    std::this_thread::sleep_for(300ms);
  }
  auto uploads = speech.uploads();
  for (int i = 0; i < 500 && uploads.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    uploads = speech.uploads();
  }
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(std::string(uploads[0].at("outcome").as_string()).starts_with("aborted"))
      << uploads[0];
  EXPECT_LE(uploads[0].at("bytes").as_int64(), 1 << 20);
  EXPECT_TRUE(manager().waitForLog("Erreur appel Whisper: "));
}

TEST_F(WhisperTest, ServerDown) {
  ManagerProcess& m = manager();
  auto r = transcribe(form("RIFF"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body,
            "Service Whisper non disponible: Post "
            "\"http://localhost:9000/v1/audio/transcriptions\": dial tcp 127.0.0.1:9000: connect: "
            "connection refused\n");
  EXPECT_TRUE(m.waitForLog("Erreur appel Whisper: Post "));
}

// Sends head then body from a thread of its own (the manager may answer and
// close before the body's end) and reads the answer meanwhile.
HttpResponse sendWhileReading(int port, const std::string& head, std::int64_t bodyBytes,
                              bool chunked) {
  Connection c(port);
  std::thread sender([&] {
    if (!c.send(head)) return;
    const std::string piece(1 << 20, 'a');
    for (std::int64_t sent = 0; sent < bodyBytes;) {
      const auto n = std::min<std::int64_t>(bodyBytes - sent, piece.size());
      if (chunked) {
        char size[20];
        std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(n));
        if (!c.send(size)) return;
      }
      if (!c.send(std::string_view(piece).substr(0, static_cast<std::size_t>(n)))) return;
      if (chunked && !c.send("\r\n")) return;
      sent += n;
    }
    if (chunked) c.send("0\r\n\r\n");
  });
  auto r = c.readResponse(60s);
  // Ends a sender still blocked on a full socket; closing the descriptor
  // under it instead would be a race (its number may be reused meanwhile).
  c.shutdown();
  sender.join();
  if (!r) throw std::runtime_error("no answer");
  return *r;
}

TEST_F(WhisperTest, UploadsOverTheLimitFail) {
  SpeechServerDouble speech;
  ManagerProcess& m = manager();
  const std::string expected =
      "Service Whisper non disponible: Post \"http://localhost:9000/v1/audio/transcriptions\": "
      "http: request body too large\n";

  // Declared too long: refused before the server hears of it.
  auto r = sendWhileReading(
      m.port(),
      "POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType +
          "\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n",
      4 << 20, false);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(speech.uploads().size(), 0u);

  // Undeclared (chunked): relayed up to the limit, then cut.
  r = sendWhileReading(m.port(),
                       "POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                           kFormType + "\r\nTransfer-Encoding: chunked\r\n\r\n",
                       kLimit + 1, true);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, expected);
  // The server notices the cut when the relay's connection closes.
  auto uploads = speech.uploads();
  for (int i = 0; i < 500 && uploads.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    uploads = speech.uploads();
  }
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(std::string(uploads[0].at("outcome").as_string()).starts_with("aborted"))
      << uploads[0];
  EXPECT_LE(uploads[0].at("bytes").as_int64(), kLimit);
}

TEST_F(WhisperTest, SlowUploadOutlastsTheUsualReadLimit) {
  SpeechServerDouble speech;
  // Every other route must have its whole request within one second.
  ManagerProcess& m = manager({{"ORVANE_TEST_READ_TIMEOUT", "1s"}});
  const std::string body = form(randomBytes(64 << 10));
  Connection c(m.port());
  ASSERT_TRUE(
      c.send("POST /api/whisper/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  const std::size_t step = body.size() / 5 + 1;
  for (std::size_t at = 0; at < body.size(); at += step) {
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(c.send(std::string_view(body).substr(at, step)));
  }
  auto r = c.readResponse(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("X-Received-Hash"), speechHash(body));

  // The same slowness on another route is cut at the read limit.
  Connection other(m.port());
  ASSERT_TRUE(other.send("POST /__test/body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);
  other.send("0123456789");
  auto cut = other.readResponse(5s);
  EXPECT_TRUE(!cut || cut->status != 200);
}

}  // namespace
}  // namespace orvane::testing
