/*
 * Answers the assistant's requests by joining three shared objects: the model-server client, the
 * command executor and the system collector. A chat request is parsed, its last user message is
 * extended with context from the collector, and the client then streams the answer straight into
 * the response writer. Mode and model live in the client, not in the handler, so a change made by
 * one request is seen by the later ones. Model routes answer with hand-written JSON or plain-text
 * errors, while the others go through writeJSON and writeError.
 */
#include "manager/handlers/chat.h"

#include <boost/json/object.hpp>

#include "common/format.h"
#include "common/strings.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

namespace {

struct chatRequest {
  std::vector<ollama::Message> messages;
};
orvane::Status fromJson(const boost::json::value& v, chatRequest& r) {
  return json::ObjectReader(v).field("messages", r.messages).status();
}

struct executeRequest {
  std::string command;
};
orvane::Status fromJson(const boost::json::value& v, executeRequest& r) {
  return json::ObjectReader(v).field("command", r.command).status();
}

struct modeRequest {
  std::string mode;
};
orvane::Status fromJson(const boost::json::value& v, modeRequest& r) {
  return json::ObjectReader(v).field("mode", r.mode).status();
}

struct setModelRequest {
  std::string model;
};
orvane::Status fromJson(const boost::json::value& v, setModelRequest& r) {
  return json::ObjectReader(v).field("model", r.model).status();
}

// The closing bracket is left out on purpose of the comparison: a message matches whatever follows
// these words.
constexpr std::string_view kResultPrefix = "[RESULTAT EXECUTION";

// A body written by hand as "application/json" (no charset), with the line
// feed a JSON encoder ends its output with.
template <class T>
void writePlainJSON(http::ResponseWriter& w, const T& value) {
  auto body = json::encode(value);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  if (body) w.write(*body + "\n");
}

}  // namespace

// Takes the messages by value and returns the changed copy. The collector is asked only after a
// suitable user message is found, so a conversation without one costs no collection.
std::vector<ollama::Message> ChatHandler::injectContext(const Context& ctx,
                                                        std::vector<ollama::Message> messages) {
  ollama::Message* last = nullptr;
  // Searches from the end so that only the newest user message is extended, even when assistant
  // messages follow it. The pointer stays valid because the vector is not resized afterwards.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role == "user") {
      last = &*it;
      break;
    }
  }
  // A message that starts with the result prefix is passed on as it is, as is a list without a
  // user message.
  if (last == nullptr || last->Content.starts_with(kResultPrefix)) return messages;

  const std::string context = collector.GatherChatContext(ctx);
  // The name is looked up in the question before anything is appended; after that, the names
  // listed in the added context would be searched as well.
  const std::string name = collector.DetectContainerName(ctx, last->Content);
  const std::string details =
      name.empty() ? std::string() : collector.GatherContainerContext(ctx, name);

  std::vector<std::string> additions;
  if (!context.empty()) additions.push_back("[CONTEXTE SYSTEME ET DOCKER ACTUEL]\n" + context);
  if (!details.empty())
    additions.push_back(format("[DETAIL DU CONTENEUR '%s' EXISTANT]\n%s", name, details));
  // With neither part available the question stays exactly as sent, without trailing blank lines.
  if (additions.empty()) return messages;
  // One blank line separates the question from the first part and each part from the next: "Q"
  // with context "C" and details "D" becomes Q, blank line, context heading, C, blank line,
  // details heading, D.
  last->Content += "\n\n";
  for (std::size_t i = 0; i < additions.size(); ++i) {
    if (i > 0) last->Content += "\n\n";
    last->Content += additions[i];
  }
  return messages;
}

void ChatHandler::Chat(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<chatRequest>(w, r);
  if (!req) return;
  if (req->messages.empty()) {
    writeError(w, 400, "Au moins un message requis");
    return;
  }
  const auto messages = injectContext(r.context(), std::move(req->messages));
  // The client writes the chunks to w itself, so only a failure is left to report here, as one
  // more JSON line.
  if (orvane::Status s = ollama.ChatStream(r.context(), messages, w); !s) {
    // Before the stream started this line is the whole answer (status 200);
    // after, it follows the chunks already sent.
    auto line = json::encode(ollama::StreamChunk{"error", s.error().message(), {}});
    if (line) {
      w.write(*line + "\n");
      w.flush();
    }
  }
}

void ChatHandler::Execute(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<executeRequest>(w, r);
  if (!req) return;
  if (req->command.empty()) {
    writeError(w, 400, "Commande requise");
    return;
  }
  // An error from Run becomes a 403 that repeats the command with success false; whatever result
  // Run returns is answered with 200.
  auto result = exec.Run(r.context(), req->command);
  if (!result) {
    boost::json::object body;
    body["command"] = req->command;
    body["error"] = result.error().message();
    body["success"] = false;
    writeJSON(w, 403, body);
    return;
  }
  writeJSON(w, 200, *result);
}

void ChatHandler::Status(http::ResponseWriter& w, http::Request& r) {
  const auto [available, message] = ollama.IsAvailable(r.context());
  boost::json::object body;
  body["available"] = available;
  body["message"] = message;
  body["model"] = ollama.GetModel();
  writeJSON(w, 200, body);
}

void ChatHandler::GetMode(http::ResponseWriter& w, http::Request&) {
  boost::json::object body;
  body["mode"] = ollama.GetMode();
  writeJSON(w, 200, body);
}

void ChatHandler::SetMode(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<modeRequest>(w, r);
  if (!req) return;
  // The comparison is exact, so "Expert" is refused. The client's mode changes only after this
  // check.
  if (req->mode != "dummy" && req->mode != "expert") {
    writeError(w, 400, "Mode invalide: %s (dummy ou expert attendu)", text::excerpt(req->mode));
    return;
  }
  ollama.SetMode(req->mode);
  boost::json::object body;
  body["message"] = "Mode change en " + req->mode;
  body["mode"] = req->mode;
  writeJSON(w, 200, body);
}

namespace {

// The answer of the model list: the model in use beside those the server offers.
struct ModelList {
  std::string current;
  std::vector<ollama::ModelInfo> models;
};

void toJson(json::Writer& w, const ModelList& l) {
  w.beginObject();
  json::member(w, "current", l.current);
  json::member(w, "models", l.models);
  w.endObject();
}

}  // namespace

void ChatHandler::ListModels(http::ResponseWriter& w, http::Request& r) {
  auto models = ollama.ListModels(r.context());
  // Without a list there is no partial answer: the current model is left out too, and the reason
  // goes out as plain text with 503.
  if (!models) {
    http::plainError(w, models.error().message(), 503);
    return;
  }
  writePlainJSON(w, ModelList{ollama.GetModel(), std::move(*models)});
}

void ChatHandler::SetModel(http::ResponseWriter& w, http::Request& r) {
  // A body that does not read gets the same plain-text 400 as an empty model name. A body over the
  // limit is still answered by readJSON with its JSON 413.
  auto req = readJSON<setModelRequest>(w, r, [](http::ResponseWriter& out, const orvane::Error&) {
    http::plainError(out, "model requis", 400);
  });
  if (!req) return;
  if (req->model.empty()) {
    http::plainError(w, "model requis", 400);
    return;
  }
  // The name is handed over without being compared with the list of models.
  ollama.SetModel(req->model);
  std::map<std::string, std::string> body{{"model", req->model}, {"status", "ok"}};
  writePlainJSON(w, body);
}

}  // namespace orvane::handlers
