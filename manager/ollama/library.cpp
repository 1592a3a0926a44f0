#include "manager/ollama/library.h"

#include <map>

#include "common/format.h"
#include "common/json.h"
#include "common/strings.h"

namespace orvane::ollama {

namespace {

constexpr Duration kDeleteLimit = std::chrono::seconds(30);

std::string nameBody(std::string_view model, bool stream) {
  json::Writer w;
  w.beginObject();
  json::member(w, "name", model);
  if (stream) json::member(w, "stream", true);
  w.endObject();
  return w.take();
}

// The server's answer other than 200: its status and whole body.
Refusal serverRefusal(http::Exchange& ex) {
  auto body = ex.readAll();
  return {ex.status(), body ? *body : std::string()};
}

// One event, put on the wire at once. A browser that went away makes both
// calls fail; the relay goes on regardless.
void sendEvent(http::ResponseWriter& w, std::string_view data) {
  std::string event;
  event.reserve(data.size() + 8);
  event.append("data: ").append(data).append("\n\n");
  w.write(event);
  w.flush();
}

}  // namespace

Library::Library(std::string url)
    : ollamaURL(std::move(url)), deleteClient(kDeleteLimit), pullClient(http::kNoTimeout) {}

std::optional<Refusal> Library::Delete(const Context& ctx, std::string_view model) {
  const std::string url = ollamaURL + "/api/delete";
  if (Status s = http::Client::checkURL(url); !s) return Refusal{500, s.error().message()};
  auto exchange = deleteClient.send(
      ctx, {"DELETE", url, {{"Content-Type", "application/json"}}, nameBody(model, false)});
  if (!exchange) return Refusal{502, exchange.error().message()};
  if ((*exchange)->status() != 200) return serverRefusal(**exchange);
  return std::nullopt;
}

std::optional<Refusal> Library::Pull(std::string_view model, http::ResponseWriter& w) {
  const std::string url = ollamaURL + "/api/pull";
  if (Status s = http::Client::checkURL(url); !s) return Refusal{500, s.error().message()};
  // Not the request's context: the download must not stop with the browser.
  auto exchange = pullClient.send(
      Context(), {"POST", url, {{"Content-Type", "application/json"}}, nameBody(model, true)});
  if (!exchange) return Refusal{502, exchange.error().message()};
  http::Exchange& ex = **exchange;
  if (ex.status() != 200) return serverRefusal(ex);

  http::Headers& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");
  if (!w.canFlush()) return Refusal{500, "streaming non supporte"};

  // The lines are passed on as the server wrote them (its "status", "total",
  // "completed" and "error" members), without being parsed.
  http::LineReader lines(ex, 64 * 1024, 1024 * 1024);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      // Without this the dashboard could not tell a broken download from a
      // finished one: both end with the done event.
      const std::map<std::string, std::string> broken{
          {"error", format("flux de telechargement interrompu: %v", line.error())}};
      if (auto text = json::encode(broken)) sendEvent(w, *text);
      break;
    }
    if (!*line) break;
    const std::string_view data = text::trimSpace(**line);
    if (!data.empty()) sendEvent(w, data);
  }
  sendEvent(w, R"({"status":"done"})");
  return std::nullopt;
}

}  // namespace orvane::ollama
