/*
 * Plays a model server over HTTP, with answers taken from a scenario that tests can replace while
 * it runs. serveModelServer loads the scenario, listens and serves until stopped. Each request
 * enters ModelServer::serveHTTP: control paths go straight to their own router, while other
 * requests are logged and then pass through route, which tries a scripted override before the API
 * handlers. Handlers share the ScenarioStore and reach it through with(), copying out what they
 * need before they wait or write. Chat and pull stream JSON lines through pause and sendLine, and
 * stop when either reports that the client has gone.
 */
#include "tests/doubles/model_server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/http/router.h"
#include "common/http/server.h"
#include "common/json.h"
#include "tests/doubles/humanize.h"
#include "tests/doubles/locate.h"
#include "tests/doubles/scenario.h"
#include "tests/doubles/serve.h"
#include "tests/doubles/server_state.h"

namespace orvane::doubles {

namespace {

using Clock = std::chrono::steady_clock;

// --- request records ---------------------------------------------------------

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<bool> stream;  // absent: streamed, as the real server does
};

// Pull and delete take the model as "model", or as the older "name".
struct ModelRequest {
  std::string model;
  std::string name;
  std::optional<bool> stream;
  const std::string& target() const { return model.empty() ? name : model; }
};

Status fromJson(const boost::json::value& v, ChatMessage& m) {
  return json::ObjectReader(v).field("role", m.role).field("content", m.content).status();
}

Status fromJson(const boost::json::value& v, ChatRequest& r) {
  return json::ObjectReader(v)
      .field("model", r.model)
      .field("messages", r.messages)
      .field("stream", r.stream)
      .status();
}

Status fromJson(const boost::json::value& v, ModelRequest& r) {
  return json::ObjectReader(v)
      .field("model", r.model)
      .field("name", r.name)
      .field("stream", r.stream)
      .status();
}

// --- answering -----------------------------------------------------------------

// The body was read once, for the request log; handlers read it again from here.
class StringBody final : public http::BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Expected<std::size_t> read(char* buf, std::size_t cap) override {
    // At the end of the text n is 0, which tells the reader that the body is finished. pos_ never
    // goes back, so the text can be read through only once.
    const std::size_t n = std::min(cap, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Uses up the request's body, so a handler calls it once and keeps the decoded record. Both a
// failed read and a failed decode come back as the error, which the handlers answer with 400.
template <class T>
Expected<T> readJson(http::Request& r) {
  auto body = r.readAllBody();
  if (!body) return body.error();
  return json::decode<T>(*body);
}

void sendJson(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
}

std::string errorJson(std::string_view message) {
  json::Writer j;
  j.beginObject();
  json::member(j, "error", message);
  j.endObject();
  return j.take();
}

void sendError(http::ResponseWriter& w, int status, std::string_view message) {
  sendJson(w, status, errorJson(message));
}

// Writes one line and puts it on the wire at once: tests watch the tokens
// arrive one by one. False once the client is gone.
bool sendLine(http::ResponseWriter& w, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  return w.write(text) && w.flush();
}

// Waits ms, or less when the request is cancelled (its client went away);
// false then.
bool pause(const Context& ctx, int ms) {
  // Without a delay there is nothing to wait for, but the caller still learns whether the request
  // was cancelled.
  if (ms <= 0) return !ctx.done();
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  // Declared after m, cv and cancelled, so it is destroyed before them, while the things its
  // callback refers to still exist.
  auto registration = ctx.onCancel([&] {
    std::lock_guard lock(m);
    cancelled = true;
    cv.notify_all();
  });
  // Locked only after registering: a callback run on this same thread during onCancel would
  // otherwise block on m.
  std::unique_lock lock(m);
  // The predicate covers a cancellation that came before the wait began, and wake-ups without a
  // cause.
  cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return cancelled; });
  return !cancelled;
}

// Builds one line of a chat answer, or the whole answer when it isn't streamed. started and tokens
// are used only when done is true, so callers pass 0 tokens for the lines in between.
std::string chatLine(std::string_view model, std::string_view content, bool done,
                     Clock::time_point started, std::size_t tokens) {
  json::Writer j;
  j.beginObject();
  json::member(j, "model", model);
  json::member(j, "created_at", formatTimestamp(std::chrono::system_clock::now()));
  j.key("message");
  j.beginObject();
  json::member(j, "role", "assistant");
  json::member(j, "content", content);
  j.endObject();
  if (done) json::member(j, "done_reason", "stop");
  json::member(j, "done", done);
  if (done) {
    json::member(j, "total_duration", (Clock::now() - started).count());
    json::member(j, "eval_count", tokens);
  }
  j.endObject();
  return j.take();
}

std::string statusLine(std::string_view status) {
  json::Writer j;
  j.beginObject();
  json::member(j, "status", status);
  j.endObject();
  return j.take();
}

// Takes the bare digest and adds the "sha256:" prefix itself; tags and ps send the digest as the
// scenario holds it. completed is usually a byte count, but pull also sends clock readings through
// it.
std::string progressLine(std::string_view digest, std::int64_t total, std::int64_t completed) {
  json::Writer j;
  j.beginObject();
  json::member(j, "status", "pulling " + std::string(digest.substr(0, 12)));
  json::member(j, "digest", "sha256:" + std::string(digest));
  json::member(j, "total", total);
  json::member(j, "completed", completed);
  j.endObject();
  return j.take();
}

// Holds the scenario, the request log and two routers: api_ for the imitated server, control_ for
// the tests that steer it. The route handlers capture this, so the object has to stay at one
// address while it serves.
class ModelServer final : public http::Handler {
 public:
  explicit ModelServer(std::string scenarioPath) : store_(std::move(scenarioPath)) {
    api_.handle("GET /api/tags", [this](auto& w, auto&) { tags(w); });
    api_.handle("GET /api/ps", [this](auto& w, auto&) { ps(w); });
    api_.handle("GET /api/version", [this](auto& w, auto&) { version(w); });
    api_.handle("POST /api/chat", [this](auto& w, auto& r) { chat(w, r); });
    api_.handle("POST /api/pull", [this](auto& w, auto& r) { pull(w, r); });
    api_.handle("DELETE /api/delete", [this](auto& w, auto& r) { remove(w, r); });
    control_.handle("PUT /__double/scenario", [this](auto& w, auto& r) { putScenario(w, r); });
    control_.handle("GET /__double/requests",
                    [this](auto& w, auto&) { sendJson(w, 200, log_.toJson()); });
    control_.handle("DELETE /__double/requests", [this](auto& w, auto&) {
      log_.clear();
      sendJson(w, 200, "{}");
    });
  }

  ScenarioStore& store() { return store_; }

  void serveHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Control requests return before the log and the overrides, so reading or clearing the log
    // leaves no entry of its own, and a scripted override can't shut a test out.
    if (r.path.starts_with("/__double/")) {
      control_.serveHTTP(w, r);
      return;
    }
    auto body = r.readAllBody(kBodyLimit);
    if (!body) {
      sendError(w, 400, body.error().message());
      return;
    }
    // The handler gets a copy of the text, made before the original is moved into the log on the
    // next line. Without a new body the handlers would find the old one already read.
    r.setBody(std::make_shared<StringBody>(*body));
    // The entry is made before the request is answered, and the id lets finish() mark the same
    // entry afterwards.
    const std::uint64_t id = log_.add(r, std::move(*body));
    route(w, r);
    // The server cancels the context when the client leaves or a write fails.
    log_.finish(id, !r.context().done());
  }

 private:
  static constexpr std::size_t kBodyLimit = 64 << 20;

  // The order decides who answers: a scenario error first, then an override, then the plain
  // greeting at "/", then the API router. An override can therefore replace the answer of an API
  // path, or of "/" itself.
  void route(http::ResponseWriter& w, http::Request& r) {
    if (Status s = store_.refresh(); !s) {
      sendError(w, 500, "scenario: " + s.error().message());
      return;
    }
    // The override is copied out, so its delay and answer run after with() has returned and hold
    // no pointer into the scenario.
    auto fixed = store_.with([&](Scenario& s) {
      const Override* o = s.findOverride(r.method, r.path);
      return o ? std::optional<Override>(*o) : std::nullopt;
    });
    if (fixed) {
      // When the client leaves during the delay, nothing is sent.
      if (pause(r.context(), fixed->delayMs)) sendJson(w, fixed->status, fixed->body);
      return;
    }
    if (r.path == "/" && (r.method == "GET" || r.method == "HEAD")) {
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.write("Ollama is running");
      return;
    }
    api_.serveHTTP(w, r);
  }

  void tags(http::ResponseWriter& w) {
    // The body is built inside with() and sent after it, so a slow client doesn't keep the
    // scenario in use.
    const std::string body = store_.with([](Scenario& s) {
      json::Writer j;
      j.beginObject();
      j.key("models");
      j.beginArray();
      for (const auto& m : s.models) {
        j.beginObject();
        json::member(j, "name", m.name);
        json::member(j, "model", m.name);
        json::member(j, "modified_at", m.modifiedAt);
        json::member(j, "size", m.size);
        json::member(j, "digest", m.digest);
        j.endObject();
      }
      j.endArray();
      j.endObject();
      return j.take();
    });
    sendJson(w, 200, body);
  }

  void ps(http::ResponseWriter& w) {
    const std::string body = store_.with([](Scenario& s) {
      json::Writer j;
      j.beginObject();
      j.key("models");
      j.beginArray();
      for (const auto& m : s.loaded) {
        j.beginObject();
        json::member(j, "name", m.name);
        json::member(j, "model", m.name);
        json::member(j, "size", m.size);
        json::member(j, "digest", m.digest);
        json::member(j, "expires_at", m.expiresAt);
        // A loaded model without a sizeVram of its own is reported as wholly in video memory.
        json::member(j, "size_vram", m.sizeVram.value_or(m.size));
        j.endObject();
      }
      j.endArray();
      j.endObject();
      return j.take();
    });
    sendJson(w, 200, body);
  }

  void version(http::ResponseWriter& w) {
    const std::string v = store_.with([](Scenario& s) { return s.version; });
    json::Writer j;
    j.beginObject();
    json::member(j, "version", v);
    j.endObject();
    sendJson(w, 200, j.str());
  }

  // Checks the request, picks a rule by the last user message, waits the first delay, and then
  // sends either a scripted status, a 404, one whole answer or a stream.
  void chat(http::ResponseWriter& w, http::Request& r) {
    auto req = readJson<ChatRequest>(r);
    if (!req) return sendError(w, 400, req.error().message());
    if (req->model.empty()) return sendError(w, 400, "model is required");
    std::string lastUser;
    for (const auto& m : req->messages) {
      // Later messages overwrite earlier ones, so the last user message remains; with none the
      // rule is looked up with an empty text.
      if (m.role == "user") lastUser = m.content;
    }
    const auto [rule, installed] = store_.with([&](Scenario& s) {
      return std::pair(s.chatRule(lastUser), s.findModel(req->model) != nullptr);
    });
    const Context& ctx = r.context();
    const auto started = Clock::now();
    if (!pause(ctx, rule.firstByteDelayMs)) return;
    // Comes before the check for the model, so a scripted status is sent even when the model isn't
    // installed.
    if (rule.status) return sendJson(w, *rule.status, rule.body);
    if (!installed) {
      return sendError(w, 404, "model \"" + req->model + "\" not found, try pulling it first");
    }

    // The whole answer is one object: tokens "Hel" and "lo" with an empty doneContent give "Hello"
    // and an eval_count of 2. The rule's delayMs, timestamps and junkLines play no part here.
    if (!req->stream.value_or(true)) {
      std::string all;
      for (const auto& t : rule.tokens) all += t;
      all += rule.doneContent;
      return sendJson(w, 200, chatLine(req->model, all, rule.done, started, rule.tokens.size()));
    }
    w.header().set("Content-Type", "application/x-ndjson");
    w.writeHeader(200);
    // The first line goes out without delayMs, because firstByteDelayMs has already been waited.
    // Whichever loop sends first clears the flag.
    bool first = true;
    auto next = [&](const std::string& line) {
      if (!first && !pause(ctx, rule.delayMs)) return false;
      first = false;
      return sendLine(w, line);
    };
    // next() doesn't fit here: its line is built before its pause, so the clock reading would
    // already be delayMs old when sent.
    for (int i = 0; i < rule.timestamps; ++i) {
      // The clock is read as late as possible: the line is built, then sent.
      if (!first && !pause(ctx, rule.delayMs)) return;
      first = false;
      const auto sent = std::chrono::steady_clock::now().time_since_epoch().count();
      if (!sendLine(w, chatLine(req->model, std::to_string(sent), false, started, 0))) return;
    }
    for (const auto& token : rule.tokens) {
      if (!next(chatLine(req->model, token, false, started, 0))) return;
      // Junk lines follow each token at once, without a pause, and go out exactly as scripted, so
      // they need not be JSON.
      for (const auto& junk : rule.junkLines) {
        if (!sendLine(w, junk)) return;
      }
    }
    // A rule with done unset ends the stream after its last token, without the closing line a
    // client waits for.
    if (rule.done) next(chatLine(req->model, rule.doneContent, true, started, rule.tokens.size()));
  }

  // Plays a download: manifest line, clock readings, progress steps, then either the scripted
  // error or the model's entry in the scenario. emit and finish hide whether the answer is
  // streamed, so the steps are written once for both.
  void pull(http::ResponseWriter& w, http::Request& r) {
    auto req = readJson<ModelRequest>(r);
    if (!req) return sendError(w, 400, req.error().message());
    const std::string name = req->target();
    if (name.empty()) return sendError(w, 400, "model is required");
    // A model already there without a script of its own downloads at once.
    const auto script = store_.with([&](Scenario& s) -> std::optional<PullScript> {
      // A script wins over an installed model. It is returned by value, so replacing the scenario
      // during a slow pull doesn't change the one under way.
      if (const PullScript* p = s.findPull(name)) return *p;
      if (const InstalledModel* m = s.findModel(name))
        return PullScript{m->name, m->size, 1, 0, "", 0};
      return std::nullopt;
    });

    const bool streamed = req->stream.value_or(true);
    std::string last;  // the answer when not streamed
    // When not streamed, each line replaces the one before and only the last is sent, by finish().
    // The result means the same in both modes: false tells the caller to stop.
    auto emit = [&](std::string line) {
      if (!streamed) {
        last = std::move(line);
        return !r.context().done();
      }
      return sendLine(w, line);
    };
    // A streamed answer has already sent its 200, so there a failure shows only as an error line;
    // otherwise it becomes status 500.
    auto finish = [&](bool failed) {
      if (!streamed) sendJson(w, failed ? 500 : 200, last);
    };
    if (streamed) {
      w.header().set("Content-Type", "application/x-ndjson");
      w.writeHeader(200);
    }

    if (!emit(statusLine("pulling manifest"))) return;
    if (!script) {
      emit(errorJson("pull model manifest: file does not exist"));
      return finish(true);
    }
    // Taken from the canonical name, which is also the name stored below.
    const std::string digest = digestFor(canonicalName(name));
    for (int i = 0; i < script->timestamps; ++i) {
      if (!pause(r.context(), script->delayMs)) return;
      // The clock is read as late as possible: then the line is sent.
      const auto sent = std::chrono::steady_clock::now().time_since_epoch().count();
      if (!emit(progressLine(digest, script->total, sent))) return;
    }
    // With zero or negative steps the loop doesn't run, so there are no progress lines and no
    // division by zero.
    const int steps = std::max(script->steps, 0);
    for (int i = 1; i <= steps; ++i) {
      if (!pause(r.context(), script->delayMs)) return;
      // Multiplying before dividing makes the last step land on the total: 1000 bytes in 3 steps
      // report 333, 666 and 1000.
      if (!emit(progressLine(digest, script->total, script->total * i / steps))) return;
    }
    // The error comes after the progress lines and before the model is added, so a failed pull
    // leaves the list of models as it was.
    if (!script->error.empty()) {
      emit(errorJson(script->error));
      return finish(true);
    }
    if (!emit(statusLine("verifying sha256 digest")) || !emit(statusLine("writing manifest"))) {
      return;
    }
    // Added before "success" is sent, so a client that sees that line can already find the model.
    // The name is looked up again because it may have been installed before, or by another pull in
    // the meantime, and must not be listed twice.
    store_.with([&](Scenario& s) {
      if (s.findModel(name)) return;
      s.models.push_back({canonicalName(name), script->total,
                          formatTimestamp(std::chrono::system_clock::now()), digest});
    });
    emit(statusLine("success"));
    finish(false);
  }

  void remove(http::ResponseWriter& w, http::Request& r) {
    auto req = readJson<ModelRequest>(r);
    if (!req) return sendError(w, 400, req.error().message());
    const std::string name = req->target();
    if (name.empty()) return sendError(w, 400, "model is required");
    // The result of removeModel decides the answer, so no separate lookup is needed. Success is a
    // bare 200 without a body.
    if (!store_.with([&](Scenario& s) { return s.removeModel(name); })) {
      return sendError(w, 404, "model '" + name + "' not found");
    }
    w.writeHeader(200);
  }

  void putScenario(http::ResponseWriter& w, http::Request& r) {
    auto body = r.readAllBody(kBodyLimit);
    if (!body) return sendError(w, 400, body.error().message());
    // A text that the store refuses is answered with 400 and the reason, so a test learns of a bad
    // scenario at the PUT itself.
    if (Status s = store_.replace(*body); !s) return sendError(w, 400, s.error().message());
    sendJson(w, 200, R"({"status":"ok"})");
  }

  ScenarioStore store_;
  RequestLog log_;
  http::Router api_;
  http::Router control_;
};

}  // namespace

int serveModelServer(const ServeOptions& options) {
  const sigset_t signals = takeStopSignals();
  const char* env = std::getenv("OLLAMA_HOST");
  // The listen option wins over OLLAMA_HOST; an unset variable is treated like an empty one, which
  // gives parseHost's defaults.
  const HostPort where = parseHost(!options.listen.empty() ? options.listen : env ? env : "");

  ModelServer handler(options.scenarioPath);
  // Loaded once before listening, so a bad scenario ends the program with 1 at the start instead
  // of answering requests with 500.
  if (Status s = handler.store().refresh(); !s) {
    std::fprintf(stderr, "Error: scenario: %s\n", s.error().message().c_str());
    return 1;
  }
  http::ServerOptions serverOptions;
  serverOptions.address = where.text();
  serverOptions.writeTimeout = std::chrono::hours(1);  // scripted streams may be slow
  // Declared after handler, which it refers to, so the server is destroyed first.
  http::Server server(serverOptions, handler);
  if (Status s = server.listen(); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
    return 1;
  }
  const std::string version = handler.store().with([](Scenario& s) { return s.version; });
  serveUntilStopped(
      server, signals,
      "Listening on " + HostPort{where.host, server.port()}.text() + " (version " + version + ")");
}

}  // namespace orvane::doubles
