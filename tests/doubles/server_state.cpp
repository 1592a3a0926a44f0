/*
 * Keeps the scenario in force and the request log, each behind its own mutex. Handlers reach the
 * scenario through with(), while refresh() and replace() swap it. A log entry is opened by add()
 * and closed by finish() with the number add() returned.
 */
#include "tests/doubles/server_state.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json.h"

namespace orvane::doubles {

ScenarioStore::ScenarioStore(std::string path)
    : path_(std::move(path)), scenario_(defaultScenario(std::chrono::system_clock::now())) {}

Status ScenarioStore::refresh() {
  if (path_.empty()) return {};
  std::ifstream in(path_);
  if (!in) return Error("open " + path_ + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  std::lock_guard lock(mu_);
  // An unchanged text must not be applied again, or it would undo pulls, deletions and a scenario
  // set by replace(). When parsing fails, lastText_ keeps its old value, so the next refresh
  // reports the error again.
  if (text.str() == lastText_) return {};
  auto parsed = parseScenario(text.str(), std::chrono::system_clock::now());
  if (!parsed) return parsed.error().wrap(path_);
  scenario_ = std::move(*parsed);
  lastText_ = text.str();
  return {};
}

Status ScenarioStore::replace(std::string_view text) {
  auto parsed = parseScenario(text, std::chrono::system_clock::now());
  if (!parsed) return parsed.error();
  std::lock_guard lock(mu_);
  scenario_ = std::move(*parsed);
  return {};
}

std::uint64_t RequestLog::add(const http::Request& r, std::string body) {
  std::lock_guard lock(mu_);
  entries_.push_back({++lastId_, r.method, r.path, std::string(r.headers.get("Content-Type")),
                      std::move(body), "pending"});
  return lastId_;
}

// A number whose entry was cleared meanwhile matches nothing and is ignored.
void RequestLog::finish(std::uint64_t id, bool completed) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (e.id == id) e.outcome = completed ? "completed" : "cancelled";
  }
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  // lastId_ is not reset, so a late finish() for a cleared request cannot mark a newer one.
  entries_.clear();
}

std::string RequestLog::toJson() const {
  std::lock_guard lock(mu_);
  json::Writer w;
  w.beginObject();
  w.key("requests");
  w.beginArray();
  for (const auto& e : entries_) {
    w.beginObject();
    json::member(w, "method", e.method);
    json::member(w, "path", e.path);
    json::member(w, "content_type", e.contentType);
    json::member(w, "body", e.body);
    json::member(w, "outcome", e.outcome);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

}  // namespace orvane::doubles
