/*
 * Keeps each job as a numbered list of JSON events that the work appends to while other threads
 * read. A job is first admitted under the registry's lock, then its work runs on the pool or on
 * the caller's thread, and finish adds the result as the last event. Readers pass the last number
 * they got and sleep on a condition variable until something newer arrives. Finished jobs stay in
 * the map until a later admission sweeps or replaces them.
 */
#include "manager/apps/jobs.h"

#include <exception>

#include "common/format.h"

namespace orvane::apps {

namespace {

using Clock = std::chrono::steady_clock;

std::string stepEvent(std::string_view step, std::string_view status, std::string_view message) {
  json::Writer w;
  w.beginObject();
  json::member(w, "type", "step");
  json::member(w, "step", step);
  json::member(w, "status", status);
  json::member(w, "message", message);
  w.endObject();
  return w.take();
}

std::string progressEvent(std::string_view step, const PullFigure& f) {
  json::Writer w;
  w.beginObject();
  json::member(w, "type", "progress");
  json::member(w, "step", step);
  json::member(w, "percent", f.percent);
  json::member(w, "layersDone", f.layersDone);
  json::member(w, "layersTotal", f.layersTotal);
  // A negative bytesTotal stands for an unknown size; both byte fields are then left out.
  if (f.bytesTotal >= 0) {
    json::member(w, "bytesDone", f.bytesDone);
    json::member(w, "bytesTotal", f.bytesTotal);
  }
  w.endObject();
  return w.take();
}

std::string resultEvent(const ActionResult& r) {
  json::Writer w;
  w.beginObject();
  json::member(w, "type", "result");
  json::member(w, "result", r);
  w.endObject();
  return w.take();
}

// An event kept as JSON text goes into an answer as it is.
struct RawJSON {
  const std::string& text;
};
// Parsing and writing again nests the event as an object instead of a quoted string; text that
// does not parse becomes null.
void toJson(json::Writer& w, const RawJSON& r) {
  auto v = json::parse(r.text);
  if (v) {
    json::write(w, *v);
  } else {
    w.null();
  }
}

}  // namespace

Job::Job(std::string app, std::string operation)
    : app_(std::move(app)), operation_(std::move(operation)) {}

void Job::push(std::string json, bool isProgress) {
  {
    std::lock_guard lock(mu_);
    // Only the latest figure of a download is worth keeping.
    if (isProgress && !events_.empty() && events_.back().progress) events_.pop_back();
    // Numbers keep rising when a figure is replaced: if 4 takes the place of 3, readers that
    // stopped at 2 or at 3 both get 4.
    events_.push_back({++counter_, std::move(json), isProgress});
  }
  changed_.notify_all();
}

void Job::step(std::string_view step, std::string_view status, std::string_view message) {
  push(stepEvent(step, status, message), false);
}

void Job::progress(std::string_view step, const PullFigure& figure) {
  push(progressEvent(step, figure), true);
}

void Job::finish(const ActionResult& result) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({++counter_, resultEvent(result), false});
    result_ = result;
    // Stored before done_, because the registry reads both without the lock: whoever sees done_
    // set must find the real time, not 0.
    finishedAt_ = Clock::now().time_since_epoch().count();
    done_ = true;
  }
  changed_.notify_all();
}

Job::Batch Job::next(std::uint64_t after, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  // The second condition keeps a reader from waiting on a finished job. After a timeout the batch
  // is empty and last stays equal to after.
  changed_.wait_for(lock, wait, [&] { return counter_ > after || result_.has_value(); });
  Batch b;
  b.last = after;
  for (const Event& e : events_) {
    if (e.number <= after) continue;
    b.events.push_back(e.json);
    b.last = e.number;
  }
  // With five events, the fifth being the result, next(3) returns events 4 and 5 with done set;
  // next(5) returns no event and is done as well.
  b.done = result_.has_value() && b.last == counter_;
  return b;
}

bool Job::done() const {
  return done_;
}

std::optional<ActionResult> Job::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

Clock::time_point Job::finishedAt() const {
  return Clock::time_point(Clock::duration(finishedAt_.load()));
}

void toJson(json::Writer& w, const JobState& s) {
  w.beginObject();
  json::member(w, "app", s.app);
  json::member(w, "operation", s.operation);
  json::member(w, "state", s.state);
  w.key("events");
  w.beginArray();
  for (const auto& e : s.events) json::write(w, RawJSON{e});
  w.endArray();
  if (s.result) json::member(w, "result", *s.result);
  w.endObject();
}

Jobs::Jobs(std::size_t maxRunning, Clock::duration keep)
    : maxRunning_(maxRunning), keep_(keep), pool_(std::chrono::seconds(30), maxRunning * 2) {}

// The sweep, the checks and the registration share one lock, so two requests for the same name
// cannot both pass. The name is checked before the limit, so its message wins when both apply.
Expected<std::shared_ptr<Job>> Jobs::admit(const std::string& app, const std::string& operation) {
  std::lock_guard lock(mu_);
  std::size_t running = 0;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!it->second->done()) {
      ++running;
      ++it;
    } else if (Clock::now() - it->second->finishedAt() > keep_) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = jobs_.find(app); it != jobs_.end() && !it->second->done()) {
    return Error(format(it->second->operation() == "update"
                            ? "Une mise a jour de %s est deja en cours"
                            : "Une installation de %s est deja en cours",
                        app));
  }
  if (running >= maxRunning_) {
    return Error(format("Trop d'installations en cours (%d au plus)", maxRunning_));
  }
  auto job = std::make_shared<Job>(app, operation);
  jobs_[app] = job;
  return job;
}

// A thrown std::exception becomes a failed result, so finish is still called and the name is free
// for another job.
ActionResult Jobs::runGuarded(Job& job, const Work& work) {
  ActionResult result;
  try {
    result = work(job);
  } catch (const std::exception& e) {
    result = {.App = job.app(), .Action = job.operation(), .Error = e.what()};
  }
  job.finish(result);
  return result;
}

Expected<std::shared_ptr<Job>> Jobs::start(const std::string& app, const std::string& operation,
                                           Work work) {
  auto job = admit(app, operation);
  if (!job) return job.error();
  // The job is already registered at this point. If the pool refuses the task, the job must be
  // finished here, or it would count as running and block its name for good.
  if (!pool_.submit([job = *job, work = std::move(work)] { runGuarded(*job, work); })) {
    (*job)->finish({.App = app, .Action = operation, .Error = "impossible de demarrer la tache"});
    return Error("impossible de demarrer la tache d'installation");
  }
  return job;
}

Expected<ActionResult> Jobs::runHere(const std::string& app, const std::string& operation,
                                     const Work& work) {
  auto job = admit(app, operation);
  if (!job) return job.error();
  return runGuarded(**job, work);
}

std::shared_ptr<Job> Jobs::find(const std::string& app) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(app);
  return it == jobs_.end() ? nullptr : it->second;
}

JobState Jobs::state(const std::string& app) const {
  JobState s{.app = app, .state = "none"};
  auto job = find(app);
  if (!job) return s;
  s.operation = job->operation();
  // Starting from 0 with no wait returns the events kept so far at once.
  Job::Batch all = job->next(0, std::chrono::milliseconds(0));
  s.events = std::move(all.events);
  s.result = job->result();
  s.state = s.result ? "done" : "running";
  return s;
}

}  // namespace orvane::apps
