/*
 * Runs a scripted speech-to-text server that lists models, accepts multipart uploads and answers
 * with a fixed body or timed chunks. Uploads are hashed and checked for framing as they stream
 * through, never stored, and each one's outcome is kept for GET /__double/requests. The scenario
 * comes from a file at start or from PUT /__double/scenario; handlers work on a copy of it, so mu_
 * is held only briefly. serveSpeechServer() must take over the signals before any thread starts,
 * then load, listen and serve.
 */
#include "tests/doubles/speech_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/json.h"
#include "common/strings.h"
#include "tests/doubles/locate.h"
#include "tests/doubles/serve.h"

namespace orvane::doubles {

namespace {

// What the double answers, replaced wholesale by a scenario.
struct SpeechScenario {
  std::vector<std::string> models = {"Systran/faster-whisper-small"};
  std::optional<std::string> modelsBody;  // sent as is instead of the list
  int status = 200;
  std::string contentType = "application/json";
  std::optional<std::string> body;  // the transcription's answer
  std::vector<std::string> chunks;  // or its pieces, flushed one by one
  int chunkDelayMs = 0;
  int breakAfter = -1;  // the answer breaks once that many chunks went out
  int delayMs = 0;      // before answering, once the upload is read
};

// "body" is picked out by hand because it may be of any JSON type. A null counts as absent and
// leaves the default transcription, whereas "" is a real, empty answer.
Status fromJson(const boost::json::value& v, SpeechScenario& s) {
  std::optional<boost::json::value> body;
  if (v.is_object()) {
    if (const auto* b = v.as_object().if_contains("body")) body = *b;
  }
  Status st = json::ObjectReader(v)
                  .field("models", s.models)
                  .field("models_body", s.modelsBody)
                  .field("status", s.status)
                  .field("content_type", s.contentType)
                  .field("chunks", s.chunks)
                  .field("chunk_delay_ms", s.chunkDelayMs)
                  .field("break_after", s.breakAfter)
                  .field("delay_ms", s.delayMs)
                  .status();
  if (!st) return st;
  // A text body goes out as it stands; any other JSON value encoded.
  if (body && body->is_string()) {
    s.body = std::string(body->as_string());
  } else if (body && !body->is_null()) {
    auto text = json::encode(*body);
    if (!text) return text.error();
    s.body = *text;
  }
  return {};
}

struct Upload {
  std::string contentType;
  std::uint64_t bytes = 0;
  std::uint64_t hash = kFnvOffset;
  std::string outcome;  // "completed", "malformed", "aborted: <why>"
};

// Zero-padded to 16 digits, so 255 gives "00000000000000ff" and hashes can be compared as text.
std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The boundary of a multipart/form-data type, or "".
std::string boundaryOf(std::string_view type) {
  // Lower case is used for this test only; the boundary itself is cut from the original text,
  // since its case matters.
  if (!text::toLowerAscii(type).starts_with("multipart/form-data")) return {};
  const auto at = type.find("boundary=");
  if (at == std::string_view::npos) return {};
  // 9 is the length of "boundary=". From multipart/form-data; boundary="ab"; x=1 this takes "ab";
  // x=1, cuts it at the semicolon and strips the quotes, leaving ab.
  std::string_view b = type.substr(at + 9);
  if (const auto semi = b.find(';'); semi != std::string_view::npos) b = b.substr(0, semi);
  b = text::trim(text::trimSpace(b), '"');
  return std::string(b);
}

void sendText(http::ResponseWriter& w, int status, std::string_view type, std::string_view body) {
  w.header().set("Content-Type", type);
  w.writeHeader(status);
  w.write(body);
}

// The routes capture this, so the object must stay where it was built for as long as requests are
// served.
class SpeechServer final : public http::Handler {
 public:
  SpeechServer() {
    api_.handle("GET /v1/models", [this](auto& w, auto&) { models(w); });
    api_.handle("POST /v1/audio/transcriptions", [this](auto& w, auto& r) { transcribe(w, r); });
    api_.handle("PUT /__double/scenario", [this](auto& w, auto& r) { putScenario(w, r); });
    api_.handle("GET /__double/requests", [this](auto& w, auto&) { requests(w); });
  }

  // Decoding happens before the lock is taken, and a text that fails to decode leaves the current
  // scenario in force.
  Status load(std::string_view text) {
    auto s = json::decode<SpeechScenario>(text);
    if (!s) return s.error();
    std::lock_guard lock(mu_);
    scenario_ = std::move(*s);
    return {};
  }

  void serveHTTP(http::ResponseWriter& w, http::Request& r) override { api_.serveHTTP(w, r); }

 private:
  // Returns a copy so that a handler can sleep and write without holding the lock, and so that a
  // new scenario does not alter an answer already under way.
  SpeechScenario scenario() {
    std::lock_guard lock(mu_);
    return scenario_;
  }

  void models(http::ResponseWriter& w) {
    const SpeechScenario s = scenario();
    // Sent without any check, which lets a test script a malformed model list. The scenario's
    // status applies to transcriptions only; this route answers 200.
    if (s.modelsBody) return sendText(w, 200, "application/json", *s.modelsBody);
    json::Writer j;
    j.beginObject();
    json::member(j, "object", "list");
    j.key("data");
    j.beginArray();
    for (const auto& id : s.models) {
      j.beginObject();
      json::member(j, "id", id);
      json::member(j, "object", "model");
      j.endObject();
    }
    j.endArray();
    j.endObject();
    sendText(w, 200, "application/json", j.take());
  }

  void transcribe(http::ResponseWriter& w, http::Request& r) {
    Upload up;
    up.contentType = std::string(r.headers.get("Content-Type"));
    const std::string boundary = boundaryOf(up.contentType);
    // For the boundary ab, opening is the 6 bytes "--ab\r\n" and closing the 10 bytes
    // "\r\n--ab--\r\n". The final CRLF is required; a body that ends without it is malformed.
    const std::string opening = "--" + boundary + "\r\n";
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    std::string head, tail;  // the first and last bytes, for the framing
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = r.readBody(buf.data(), buf.size());
      if (!n) {
        // The upload broke off, so it is logged with what had arrived and no answer is written.
        up.outcome = "aborted: " + n.error().message();
        record(up);
        return;
      }
      if (*n == 0) break;
      const std::string_view piece(buf.data(), *n);
      up.hash = fnv1a(up.hash, piece);
      up.bytes += *n;
      // head stops growing at the opening's length and tail is cut back to the closing's length
      // after each piece, so the markers are found even when split across reads, and memory stays
      // bounded for huge uploads. With 10 bytes in tail, a 3-byte piece makes 13 and the oldest 3
      // go.
      if (head.size() < opening.size()) head.append(piece.substr(0, opening.size() - head.size()));
      tail.append(piece);
      if (tail.size() > closing.size()) tail.erase(0, tail.size() - closing.size());
    }
    // Set before either answer starts, so a client can compare count and hash for malformed
    // uploads too.
    w.header().set("X-Received-Bytes", std::to_string(up.bytes));
    w.header().set("X-Received-Hash", hex(up.hash));
    // An empty boundary is refused explicitly, because the markers built from it could still match
    // a body starting with "--".
    if (boundary.empty() || head != opening || tail != closing) {
      up.outcome = "malformed";
      record(up);
      return sendText(
          w, 400, "application/json",
          R"({"error":{"message":"malformed multipart body","type":"invalid_request"}})");
    }
    up.outcome = "completed";
    // The entry is written before the answer, so it is in the list once the client has its reply.
    // "completed" speaks of the upload alone, even if the answer is then broken off.
    record(up);

    const SpeechScenario s = scenario();
    if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    // Chunks take precedence over body when a scenario gives both.
    if (!s.chunks.empty()) {
      w.header().set("Content-Type", s.contentType);
      w.writeHeader(s.status);
      for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        // Tested before chunk i is written: with 1, chunk 0 goes out and then the answer breaks;
        // with 0, no chunk is written. The default -1, or a value not below the number of chunks,
        // never matches and the answer ends normally.
        if (static_cast<int>(i) == s.breakAfter) return w.abort();
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.chunkDelayMs));
        // A failed write or flush ends the answer early, sparing the remaining delays.
        if (!w.write(s.chunks[i]) || !w.flush()) return;
      }
      return;
    }
    sendText(w, s.status, s.contentType,
             s.body.value_or(R"({"text":"Bonjour, ceci est une transcription."})"));
  }

  void record(Upload up) {
    std::lock_guard lock(mu_);
    uploads_.push_back(std::move(up));
  }

  // Entries appear in the order their uploads ended, not the order they began. The lock covers
  // building the JSON but not sending it, so a slow client does not hold up other handlers.
  void requests(http::ResponseWriter& w) {
    json::Writer j;
    j.beginObject();
    j.key("requests");
    j.beginArray();
    {
      std::lock_guard lock(mu_);
      for (const auto& u : uploads_) {
        j.beginObject();
        json::member(j, "content_type", u.contentType);
        json::member(j, "bytes", static_cast<std::int64_t>(u.bytes));
        // Written as text because many JSON readers hold numbers as doubles, which cannot
        // represent every 64-bit value.
        json::member(j, "hash", hex(u.hash));
        json::member(j, "outcome", u.outcome);
        j.endObject();
      }
    }
    j.endArray();
    j.endObject();
    sendText(w, 200, "application/json", j.take());
  }

  void putScenario(http::ResponseWriter& w, http::Request& r) {
    // The scenario text may be at most 1 MiB (1 << 20 bytes).
    auto body = r.readAllBody(1 << 20);
    if (!body) return sendText(w, 400, "text/plain", body.error().message());
    if (Status s = load(*body); !s) return sendText(w, 400, "text/plain", s.error().message());
    sendText(w, 200, "application/json", R"({"status":"ok"})");
  }

  std::mutex mu_;  // scenario_ and uploads_
  SpeechScenario scenario_;
  std::vector<Upload> uploads_;
  http::Router api_;
};

}  // namespace

// Returns only when start-up fails, with 1; once listening, serveUntilStopped() ends the process,
// so handler and server on this stack frame outlive the tasks using them.
int serveSpeechServer(const ServeOptions& options) {
  const sigset_t signals = takeStopSignals();
  SpeechServer handler;
  if (!options.scenarioPath.empty()) {
    auto text = file::readIfExists(options.scenarioPath);
    // Three outcomes are told apart: a read error, a missing file, which is an error here because
    // the path was asked for, and a text to load.
    Status s = !text    ? Status(text.error())
               : !*text ? Status(Error("no such file: " + options.scenarioPath))
                        : handler.load(**text);
    if (!s) {
      std::fprintf(stderr, "Error: scenario: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  const HostPort where = parseHost(options.listen.empty() ? "127.0.0.1:9000" : options.listen);
  http::ServerOptions serverOptions;
  serverOptions.address = where.text();
  // Uploads of hundreds of MiB and slow scripted answers.
  serverOptions.readTimeout = std::chrono::hours(1);
  serverOptions.writeTimeout = std::chrono::hours(1);
  http::Server server(serverOptions, handler);
  if (Status s = server.listen(); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
    return 1;
  }
  // The port is asked of the server after listen(), so the line shows the one really bound if port
  // 0 was requested.
  serveUntilStopped(server, signals, "Listening on " + HostPort{where.host, server.port()}.text());
}

}  // namespace orvane::doubles
