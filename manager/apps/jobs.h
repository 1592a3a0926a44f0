// The installs and updates of catalogue services that run in the background:
// each in a task of its own that outlives the request that started it (a
// browser that leaves does not stop it), at most one per application name
// and a bounded number at once. A job keeps what it told (its steps, its
// latest download figure, then its result) so that a stream can follow it
// and a later request can ask where it stands. The registry's lock and each
// job's lock are held only to read or change that state, never while a
// command runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/task_pool.h"
#include "manager/apps/models.h"
#include "manager/apps/pull_progress.h"

namespace orvane::apps {

// Where a step stands.
inline constexpr std::string_view kStepRunning = "running";
inline constexpr std::string_view kStepDone = "done";
inline constexpr std::string_view kStepFailed = "failed";
inline constexpr std::string_view kStepSkipped = "skipped";
inline constexpr std::string_view kStepWarning = "warning";

class Job {
 public:
  Job(std::string app, std::string operation);

  const std::string& app() const { return app_; }
  const std::string& operation() const { return operation_; }

  // Told by the work as it goes. Events are JSON objects with a "type":
  // "step" (step, status, message), "progress" (the download's figure) and
  // last "result" (the ActionResult).
  void step(std::string_view step, std::string_view status, std::string_view message);
  void progress(std::string_view step, const PullFigure& figure);
  void finish(const ActionResult& result);

  // The events after the one numbered `after` (0: from the start), waiting
  // up to `wait` for one when there is none; done once the result is among
  // them. Only the latest download figure is kept: a reader that falls
  // behind gets that one.
  struct Batch {
    std::vector<std::string> events;
    std::uint64_t last = 0;  // the number of the last event returned
    bool done = false;
  };
  Batch next(std::uint64_t after, std::chrono::milliseconds wait) const;

  bool done() const;
  std::optional<ActionResult> result() const;
  std::chrono::steady_clock::time_point finishedAt() const;

 private:
  void push(std::string json, bool isProgress);

  const std::string app_;
  const std::string operation_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  struct Event {
    std::uint64_t number;
    std::string json;
    bool progress;
  };
  std::deque<Event> events_;
  std::uint64_t counter_ = 0;
  std::optional<ActionResult> result_;
  // Read without the lock, so that the registry never holds two locks.
  std::atomic<bool> done_{false};
  std::atomic<std::chrono::steady_clock::rep> finishedAt_{0};
};

// What GET /api/apps/NAME/install answers: "none", "running" (with the
// events so far) or "done" (with them and the result).
struct JobState {
  std::string app = {};
  std::string operation = {};  // "install" or "update"; "" for none
  std::string state = {};
  std::vector<std::string> events = {};  // JSON objects, as the stream sent them
  std::optional<ActionResult> result = {};
};
void toJson(json::Writer& w, const JobState& s);

class Jobs {
 public:
  using Work = std::function<ActionResult(Job&)>;

  // maxRunning: jobs at once; a finished job is kept for keep (and only the
  // latest of a name).
  explicit Jobs(std::size_t maxRunning = 8,
                std::chrono::steady_clock::duration keep = std::chrono::hours(1));

  // Starts work in a task of its own, or refuses with the reason: a job of
  // that name still runs, or too many do.
  Expected<std::shared_ptr<Job>> start(const std::string& app, const std::string& operation,
                                       Work work);
  // Runs work on the caller's thread, registered as start would.
  Expected<ActionResult> runHere(const std::string& app, const std::string& operation,
                                 const Work& work);

  JobState state(const std::string& app) const;
  // The latest job of that name, or null.
  std::shared_ptr<Job> find(const std::string& app) const;

 private:
  Expected<std::shared_ptr<Job>> admit(const std::string& app, const std::string& operation);
  static ActionResult runGuarded(Job& job, const Work& work);

  const std::size_t maxRunning_;
  const std::chrono::steady_clock::duration keep_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  TaskPool pool_;
};

}  // namespace orvane::apps
