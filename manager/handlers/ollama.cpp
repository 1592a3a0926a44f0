/*
 * Checks the model name, then hands the work to the diagnostics or the model library. The library
 * reports a refusal as an optional status and message, which is answered here as a JSON error; an
 * empty optional means the request was accepted.
 */
#include "manager/handlers/ollama.h"

#include <map>

#include "manager/handlers/respond.h"

namespace orvane::handlers {

namespace {

constexpr std::string_view kNameRequired = "parametre 'name' requis";

struct pullRequest {
  std::string name;
};
orvane::Status fromJson(const boost::json::value& v, pullRequest& r) {
  return json::ObjectReader(v).field("name", r.name).status();
}

}  // namespace

void OllamaHandler::Diagnostic(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, diagnostics.Collect(r.context()));
}

void OllamaHandler::DeleteModel(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.queryValue("name");
  if (name.empty()) {
    writeError(w, 400, kNameRequired);
    return;
  }
  if (auto refusal = library.Delete(r.context(), name)) {
    writeError(w, refusal->status, refusal->message);
    return;
  }
  writeJSON(w, 200, std::map<std::string, std::string>{{"model", name}, {"status", "deleted"}});
}

void OllamaHandler::PullModel(http::ResponseWriter& w, http::Request& r) {
  // Unreadable JSON and an empty name get the same message; only an oversized body differs, with
  // readJSON's 413.
  auto req = readJSON<pullRequest>(w, r, [](http::ResponseWriter& out, const orvane::Error&) {
    writeError(out, 400, kNameRequired);
  });
  if (!req) return;
  if (req->name.empty()) {
    writeError(w, 400, kNameRequired);
    return;
  }
  // Pull is given the writer and sends its own progress, so nothing more is written here unless it
  // refuses.
  if (auto refusal = library.Pull(req->name, w)) {
    writeError(w, refusal->status, refusal->message);
  }
}

}  // namespace orvane::handlers
