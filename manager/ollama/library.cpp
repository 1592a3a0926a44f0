#include "manager/ollama/library.h"

#include <map>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "common/log.h"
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

// One event, put on the wire at once; false when the browser can no longer
// be reached (it went away, or the write limit passed).
bool sendEvent(http::ResponseWriter& w, std::string_view data) {
  std::string event;
  event.reserve(data.size() + 8);
  event.append("data: ").append(data).append("\n\n");
  return w.write(event) && w.flush();
}

}  // namespace

struct Library::Abandoned {
  std::unique_ptr<http::Exchange> exchange;
  Slots::Slot slot;
  std::string model;
};

Library::Library(std::string url, PullLimits limits)
    : ollamaURL(std::move(url)),
      deleteClient(kDeleteLimit),
      pullClient(http::kNoTimeout, limits.idle),
      pulls(limits.atOnce),
      background(std::chrono::seconds(30), limits.atOnce) {}

Library::~Library() {
  lifetime.cancel();
}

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
  auto slot = pulls.tryTake();
  if (!slot) {
    return Refusal{429, format("Trop de telechargements en cours (%d au plus)", pulls.max())};
  }
  // Not the request's context: the download must not stop with the browser.
  auto exchange =
      pullClient.send(lifetime.context(),
                      {"POST", url, {{"Content-Type", "application/json"}}, nameBody(model, true)});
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
    if (!data.empty() && !sendEvent(w, data)) {
      // Nobody to relay to: the request and its connection go now, the
      // model server still finishes.
      finishUnwatched(std::move(*exchange), std::move(*slot), std::string(model));
      return std::nullopt;
    }
  }
  sendEvent(w, R"({"status":"done"})");
  return std::nullopt;
}

void Library::finishUnwatched(std::unique_ptr<http::Exchange> exchange, Slots::Slot slot,
                              std::string model) {
  auto job = std::make_shared<Abandoned>(
      Abandoned{std::move(exchange), std::move(slot), std::move(model)});
  auto run = [job, this] {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = job->exchange->read(buf.data(), buf.size());
      if (n && *n > 0) continue;
      if (!n && !lifetime.context().done()) {
        log::line(format("Telechargement du modele %s interrompu: %v", text::excerpt(job->model),
                         n.error()));
      }
      break;
    }
    job->exchange.reset();  // the connection and the slot go now, not with the last copy
    Slots::Slot done = std::move(job->slot);
  };
  if (!background.submit(run)) run();  // no thread to be had: on this one
}

}  // namespace orvane::ollama
