#include "manager/apps/image_pull.h"

#include <chrono>

#include "common/format.h"
#include "common/http/client.h"
#include "common/json.h"
#include "common/strings.h"

namespace orvane::apps {

namespace {

using Clock = std::chrono::steady_clock;

// A query value with everything but unreserved characters percent-encoded.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The engine's refusal before any progress: {"message": "..."}, written as
// its client writes it.
std::string refusalText(int status, const std::string& body) {
  std::string message;
  if (auto v = json::parse(body); v && v->is_object()) {
    if (const auto* m = v->as_object().if_contains("message"); m && m->is_string())
      message = std::string(m->as_string());
  }
  if (message.empty()) message = format("HTTP %d: %s", status, text::trimSpace(body));
  return "Error response from daemon: " + message;
}

}  // namespace

std::pair<std::string, std::string> splitReference(std::string_view image) {
  if (const auto at = image.find('@'); at != std::string_view::npos) {
    return {std::string(image.substr(0, at)), std::string(image.substr(at + 1))};
  }
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  // A colon before the last slash belongs to a registry's port.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(image.substr(0, colon)), std::string(image.substr(colon + 1))};
  }
  return {std::string(image), "latest"};
}

ImagePuller::ImagePuller(executor::Executor& exec, PullOptions options)
    : exec_(exec), options_(std::move(options)) {}

PullResult ImagePuller::Pull(const Context& ctx, std::string_view image,
                             const Report& report) const {
  const auto start = Clock::now();
  PullResult result;
  PullProgress progress;
  const auto [repository, tag] = splitReference(image);
  const std::string url = "http://docker/images/create?fromImage=" + queryEscape(repository) +
                          "&tag=" + queryEscape(tag);
  // No overall limit: a large image on a slow link takes as long as it
  // takes, as long as the engine keeps reporting.
  const http::Client client(http::kNoTimeout, options_.idle);
  http::OutgoingRequest request{.method = "POST", .url = url};
  request.unixSocket = options_.socket;

  // The engine's silence, before its answer or during it, reads the same.
  auto failure = [&](const Error& e, std::string_view what) {
    if (e.message().find("i/o timeout: no byte for") != std::string::npos)
      return format("le moteur ne signale plus de progression depuis %v", options_.idle);
    return what.empty() ? e.message() : format("%s: %v", what, e);
  };
  auto exchange = client.send(ctx, request);
  if (!exchange) {
    result.error = failure(exchange.error(), "");
  } else if ((*exchange)->status() != 200) {
    auto body = (*exchange)->readAll();
    result.error = refusalText((*exchange)->status(), body ? *body : std::string());
  } else {
    http::LineReader lines(**exchange, 16 * 1024, 1024 * 1024);
    // The first change goes out at once (time_point::min() here would
    // overflow the difference below and hold every report to the end).
    auto lastReport = Clock::now() - options_.interval;
    bool pending = false;  // a change not reported yet
    for (;;) {
      auto line = lines.next();
      if (!line) {
        result.error = failure(line.error(), "telechargement interrompu");
        break;
      }
      if (!*line) break;
      auto message = parsePullLine(**line);
      if (!message) continue;
      if (!progress.add(*message)) continue;
      pending = true;
      if (report && !progress.listing() && Clock::now() - lastReport >= options_.interval) {
        report(progress.figure());
        lastReport = Clock::now();
        pending = false;
      }
    }
    if (pending && report) report(progress.figure());
    if (result.error.empty() && !progress.error().empty()) result.error = progress.error();
  }
  result.ok = result.error.empty();
  result.finalStatus = progress.finalStatus();
  result.newer = progress.downloadedNewer();
  result.figure = progress.figure();

  const Duration elapsed = Clock::now() - start;
  std::string detail = format("duration=%v", elapsed);
  if (const std::string* who = executor::RequesterOf(ctx)) detail += " " + *who;
  exec_.AuditEvent(result.ok ? "OK" : "FAIL", "API du moteur: pull " + std::string(image), detail);
  return result;
}

}  // namespace orvane::apps
