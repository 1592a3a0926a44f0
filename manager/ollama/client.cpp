/*
 * Talks to the model server's HTTP API for the manager. Each exchange builds its URL from baseURL,
 * checks it, goes through the one shared HTTP client and decodes JSON; ChatStream passes the
 * answer on piece by piece, the other calls read the body whole. The model and the mode are the
 * state that setters change: they are read as copies under mu, and the lock is released before the
 * network is used, so a slow answer does not hold up a change of model. Error texts are in French
 * and wrap the underlying cause where there is one.
 */
#include "manager/ollama/client.h"

#include <mutex>

#include "common/format.h"
#include "manager/ollama/extract.h"
#include "manager/ollama/prompts.h"

namespace orvane::ollama {

namespace {

// Given to the one HTTP client, so it covers the short listing calls as well as long generations;
// a caller that wants to give up sooner has ctx for that.
constexpr Duration kExchangeTimeout = std::chrono::minutes(10);

struct NamedModel {
  std::string name;
};

// Availability reads only the names the server lists.
Status fromJson(const boost::json::value& v, NamedModel& m) {
  return json::ObjectReader(v).field("name", m.name).status();
}

// ListModels and IsAvailable read the same /api/tags answer: this form keeps size and date,
// TagList the names alone.
struct Tags {
  std::vector<ModelInfo> models;
};

Status fromJson(const boost::json::value& v, Tags& t) {
  return json::ObjectReader(v).field("models", t.models).status();
}

struct TagList {
  std::vector<NamedModel> models;
};

Status fromJson(const boost::json::value& v, TagList& t) {
  return json::ObjectReader(v).field("models", t.models).status();
}

// One JSON object and a newline, which is what delimits chunks for the reader. The flush sends
// each piece as it comes; without it tokens could wait in a buffer and arrive in bursts.
void writeChunk(http::ResponseWriter& w, const StreamChunk& chunk) {
  auto text = json::encode(chunk);
  if (!text) return;  // a chunk that cannot be encoded is skipped
  text->push_back('\n');
  w.write(*text);
  w.flush();
}

}  // namespace

void toJson(json::Writer& w, const Message& m) {
  w.beginObject();
  json::member(w, "role", m.Role);
  json::member(w, "content", m.Content);
  w.endObject();
}

Status fromJson(const boost::json::value& v, Message& m) {
  return json::ObjectReader(v).field("role", m.Role).field("content", m.Content).status();
}

void toJson(json::Writer& w, const ChatRequest& r) {
  w.beginObject();
  json::member(w, "model", r.Model);
  json::member(w, "messages", r.Messages);
  json::member(w, "stream", r.Stream);
  w.endObject();
}

// Serves both forms of the chat answer: one streamed line, where message holds a fragment, and the
// single object of an exchange that is not streamed.
Status fromJson(const boost::json::value& v, ChatResponse& r) {
  return json::ObjectReader(v)
      .field("model", r.Model)
      .field("created_at", r.CreatedAt)
      .field("message", r.Message)
      .field("done", r.Done)
      .status();
}

void toJson(json::Writer& w, const ModelInfo& m) {
  w.beginObject();
  json::member(w, "name", m.Name);
  json::member(w, "size", m.Size);
  json::member(w, "modified_at", m.ModifiedAt);
  w.endObject();
}

Status fromJson(const boost::json::value& v, ModelInfo& m) {
  return json::ObjectReader(v)
      .field("name", m.Name)
      .field("size", m.Size)
      .field("modified_at", m.ModifiedAt)
      .status();
}

void toJson(json::Writer& w, const StreamChunk& c) {
  w.beginObject();
  json::member(w, "type", c.Type);
  json::member(w, "content", c.Content);
  // Token chunks therefore have no "commands" key, and neither has the done chunk of an answer
  // without commands; a reader has to take a missing key as none.
  if (!c.Commands.empty()) json::member(w, "commands", c.Commands);
  w.endObject();
}

// A new client starts in "dummy" mode, hence with the safe prompt. The base is stored as given;
// NewClient is what strips it.
Client::Client(std::string base, std::string m)
    : baseURL(std::move(base)), model(std::move(m)), httpClient(kExchangeTimeout), mode("dummy") {}

std::unique_ptr<Client> NewClient(std::string_view baseURL, std::string model) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::make_unique<Client>(std::string(baseURL), std::move(model));
}

void Client::SetMode(std::string_view m) {
  // An unknown mode changes nothing and is not reported; a caller that must know reads GetMode
  // afterwards.
  if (m != "expert" && m != "dummy") return;
  std::unique_lock lock(mu);
  mode = std::string(m);
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string Client::GetMode() const {
  std::shared_lock lock(mu);
  return mode;
}

// Any mode but "expert" gets the safe prompt. It takes mu itself, and a shared_mutex is not
// recursive, so it must not be called with mu held.
std::string Client::getSystemPrompt() const {
  std::shared_lock lock(mu);
  return std::string(mode == "expert" ? expertPrompt() : safePrompt());
}

std::string Client::GetModel() const {
  std::shared_lock lock(mu);
  return model;
}

// Takes effect from the next exchange: one that has begun has already copied the name into its
// request.
void Client::SetModel(std::string_view m) {
  if (m.empty()) return;
  std::unique_lock lock(mu);
  model = std::string(m);
}

// Runs in two phases. Until the server has answered 200, w is untouched and errors are simply
// returned; after that the answer is relayed line by line while its text is gathered for the
// commands.
Status Client::ChatStream(const Context& ctx, const std::vector<Message>& messages,
                          http::ResponseWriter& w) {
  ChatRequest req{GetModel(), {}, true};
  req.Messages.reserve(messages.size() + 1);
  // The mode's prompt goes ahead of the caller's messages, hence the one extra place reserved.
  req.Messages.push_back({"system", getSystemPrompt()});
  req.Messages.insert(req.Messages.end(), messages.begin(), messages.end());
  auto body = json::encode(req);
  if (!body) return body.error().wrap("erreur de serialisation");

  const std::string url = baseURL + "/api/chat";
  // Checked apart from send so that a malformed address is reported as such and not as a failed
  // connection.
  if (Status s = http::Client::checkURL(url); !s)
    return s.error().wrap("erreur de creation de la requete");
  auto exchange =
      httpClient.send(ctx, {"POST", url, {{"Content-Type", "application/json"}}, *body});
  if (!exchange)
    return exchange.error().wrap(
        format("erreur de connexion a Ollama (%s)", http::redactURL(baseURL)));
  http::Exchange& ex = **exchange;
  // The server's own text is quoted in the error; if it cannot be read, the status stands alone.
  if (ex.status() != 200) {
    auto text = ex.readAll();
    return Error(format("erreur Ollama (HTTP %d): %s", ex.status(), text ? *text : std::string()));
  }

  http::Headers& h = w.header();
  h.set("Content-Type", "application/x-ndjson");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Content-Type-Options", "nosniff");
  // Tested before the first chunk: a writer that cannot flush could not deliver the tokens as they
  // come.
  if (!w.canFlush()) return Error("streaming HTTP non supporte");

  std::string answer;  // the whole answer, for the commands at the end
  http::LineReader lines(ex);
  for (;;) {
    // The result has two layers: an error when reading failed, and an empty optional inside when
    // the stream has ended.
    auto line = lines.next();
    if (!line) return line.error();
    if (!*line) return {};
    if ((*line)->empty()) continue;
    auto part = json::decode<ChatResponse>(**line);
    if (!part) continue;  // a line that is not an answer piece is dropped
    // Gathered before the done test, so text on the done line counts too. Commands are looked for
    // in the whole answer because a piece may cut one in two.
    answer += part->Message.Content;
    if (!part->Done) {
      writeChunk(w, {"token", part->Message.Content, {}});
      continue;
    }
    // The answer ends at its done line. Reading on would let a server that
    // repeats it have the whole answer's commands extracted and sent again
    // at each repeat, a stream that grows as the square of its length.
    writeChunk(w, {"done", "", ExtractCommands(answer)});
    return {};
  }
}

// Uses the current model but the caller's prompt, so the assistant mode plays no part. With stream
// false the answer is a single JSON object.
Expected<std::string> Client::ChatWithPrompt(const Context& ctx, std::string_view systemPrompt,
                                             std::string_view user) {
  const ChatRequest req{
      GetModel(), {{"system", std::string(systemPrompt)}, {"user", std::string(user)}}, false};
  auto body = json::encode(req);
  if (!body) return body.error().wrap("erreur de serialisation");
  const std::string url = baseURL + "/api/chat";
  if (Status s = http::Client::checkURL(url); !s)
    return s.error().wrap("erreur de creation de la requete");
  auto exchange =
      httpClient.send(ctx, {"POST", url, {{"Content-Type", "application/json"}}, *body});
  if (!exchange) return exchange.error().wrap("erreur de connexion a Ollama");
  // Read before the status is tested because an error reply quotes the body as well; a failed read
  // matters by itself only after a 200.
  auto text = (*exchange)->readAll();
  if ((*exchange)->status() != 200) {
    return Error(
        format("erreur Ollama (HTTP %d): %s", (*exchange)->status(), text ? *text : std::string()));
  }
  if (!text) return text.error().wrap("erreur de decodage de la reponse");
  auto answer = json::decode<ChatResponse>(*text);
  if (!answer) return answer.error().wrap("erreur de decodage de la reponse");
  return answer->Message.Content;
}

// The flag tells whether the server answered 200, not whether the model is there: a missing model
// still gives true, and the message says so.
std::pair<bool, std::string> Client::IsAvailable(const Context& ctx) {
  // Copied once, so that the name compared and the name in the message are the same even if
  // SetModel runs meanwhile.
  const std::string current = GetModel();
  const std::string url = baseURL + "/api/tags";
  if (Status s = http::Client::checkURL(url); !s) return {false, format("erreur: %v", s.error())};
  auto exchange = httpClient.send(ctx, {"GET", url, {}, {}});
  if (!exchange) return {false, format("Ollama inaccessible: %v", exchange.error())};
  if ((*exchange)->status() != 200) return {false, format("Ollama HTTP %d", (*exchange)->status())};
  auto text = (*exchange)->readAll();
  auto tags = text ? json::decode<TagList>(*text) : Expected<TagList>(text.error());
  // A list that cannot be read does not make the server unreachable, so the flag stays true.
  if (!tags) return {true, "Ollama accessible, modeles inconnus"};
  for (const auto& m : tags->models) {
    // Either name may be a prefix of the other: "mistral" matches
    // "mistral:latest", "mistral:7b" matches "mistral:7b-instruct".
    if (m.name.starts_with(current) || current.starts_with(m.name)) {
      return {true, format("Modele %s disponible", current)};
    }
  }
  return {true, format("Ollama accessible, modele %s non trouve", current)};
}

Expected<std::vector<ModelInfo>> Client::ListModels(const Context& ctx) {
  const std::string url = baseURL + "/api/tags";
  if (Status s = http::Client::checkURL(url); !s) return s.error().wrap("erreur creation requete");
  auto exchange = httpClient.send(ctx, {"GET", url, {}, {}});
  if (!exchange) return exchange.error().wrap("Ollama inaccessible");
  if ((*exchange)->status() != 200) return Error(format("Ollama HTTP %d", (*exchange)->status()));
  auto text = (*exchange)->readAll();
  if (!text) return text.error().wrap("erreur decodage");
  auto tags = json::decode<Tags>(*text);
  // Unlike in IsAvailable, an unreadable list is an error here, since the list is the result.
  if (!tags) return tags.error().wrap("erreur decodage");
  // models is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(tags->models);
}

}  // namespace orvane::ollama
