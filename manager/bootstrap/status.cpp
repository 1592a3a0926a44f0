/*
 * Keeps one progress record consistent between the tasks that write it and the requests that read
 * it. Writers change its fields under the exclusive lock; toJson takes no lock itself, so it
 * should be given a copy from GetStatus.
 */
#include "manager/bootstrap/status.h"

#include <mutex>

#include "common/format.h"
#include "common/log.h"

namespace orvane::bootstrap {

void toJson(json::Writer& w, const Status& s) {
  w.beginObject();
  json::member(w, "running", s.Running);
  json::member(w, "step", s.Step);
  json::member(w, "detail", s.Detail);
  json::member(w, "progress", s.Progress);
  if (!s.Error.empty()) json::member(w, "error", s.Error);
  w.endObject();
}

Status Manager::GetStatus() const {
  std::shared_lock lock(mu);
  // The copy is complete before the lock is released, since locals are destroyed after the return
  // value is built.
  return status;
}

void Manager::setStatus(std::string_view step, std::string_view detail, int progress) {
  {
    std::unique_lock lock(mu);
    status.Step = std::string(step);
    status.Detail = std::string(detail);
    status.Progress = progress;
  }
  // Logged once the block above has released the lock, so slow log output holds up no status poll.
  log::line(format("[Bootstrap] [%d%%] %s - %s", progress, step, detail));
}

void Manager::setError(std::string_view text) {
  std::unique_lock lock(mu);
  status.Error = std::string(text);
}

void Manager::setRunning(bool running) {
  std::unique_lock lock(mu);
  status.Running = running;
}

void Manager::finish() {
  {
    std::unique_lock lock(mu);
    status.Running = false;
    status.Step = "Termine";
    status.Detail = "Configuration terminee";
    status.Progress = 100;
  }
  log::line("[Bootstrap] Configuration terminee");
}

}  // namespace orvane::bootstrap
