/*
 * Runs each source's collection on a worker thread and serves the rendered text to scrapes. Scrape
 * starts the workers that are due, waits on ended_ until the completed counts it noted have moved,
 * then joins the texts together under the same lock. Workers collect and render without mu_ and
 * take it only to publish. A finished worker's thread object stays in its state until the next
 * start or the destructor takes it for joining.
 */
#include "manager/metrics/collector.h"

#include <system_error>

#include "common/log.h"

namespace orvane::metrics {

namespace {

using Clock = std::chrono::steady_clock;

const Family kAge{"orvane_metrics_source_age_seconds", Type::Gauge,
                  "Time since the figures of each source were collected"};

std::string render(const Source& source, const std::vector<Sample>& samples) {
  Exposition e(source.families);
  e.add(samples);
  return e.text();
}

}  // namespace

Collector::Collector(std::vector<Source> sources, CollectorOptions options)
    : sources_(std::move(sources)), options_(options), states_(sources_.size()) {
  // Rendered without samples, so a scrape that comes before the first collection ends still shows
  // the HELP and TYPE lines.
  for (std::size_t i = 0; i < sources_.size(); ++i) states_[i].text = render(sources_[i], {});
}

Collector::~Collector() {
  // Cancelled first, so the workers are already ending when they are joined. The joins run without
  // mu_, because a worker needs it to publish before it can return.
  stop_.cancel();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (State& s : states_) {
      if (s.worker.joinable()) workers.push_back(std::move(s.worker));
    }
  }
  for (std::thread& t : workers) t.join();
}

void Collector::start(std::size_t i, std::vector<std::thread>& finished) {
  State& s = states_[i];
  // The previous collection has ended (running was false): its thread is
  // about to return, and is joined outside the lock.
  if (s.worker.joinable()) finished.push_back(std::move(s.worker));
  try {
    // The caller holds mu_, so even a very quick worker can't clear running before the next line
    // sets it.
    s.worker = std::thread([this, i] { collect(i); });
    s.running = true;
  } catch (const std::system_error&) {
    // No thread to be had: the previous figures stay, the next scrape tries again.
  }
}

void Collector::collect(std::size_t i) {
  const Source& source = sources_[i];
  std::optional<std::string> text;
  try {
    // Derived from stop_, so the collection ends on the source's limit or on destruction,
    // whichever comes first.
    CancelSource limited(stop_.context(), source.limit);
    text = render(source, source.collect(limited.context()));
  } catch (const std::exception& e) {
    log::line("Metriques: collecte " + source.name + " en echec: " + e.what());
  }
  {
    std::lock_guard lock(mu_);
    State& s = states_[i];
    // A failed collection keeps the old text and its time, so its age goes on growing; completed
    // still moves, which releases the waiting scrapes.
    if (text) {
      s.text = std::move(*text);
      s.collectedAt = Clock::now();
    }
    s.running = false;
    ++s.completed;
  }
  ended_.notify_all();
}

bool Collector::FreshFor(Duration margin) const {
  std::lock_guard lock(mu_);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(margin);
  for (const State& s : states_) {
    // With fresh at 2 s and a margin of 0.5 s, figures 1.6 s old fail, since 2.1 s is past the
    // limit.
    if (!s.collectedAt || until - *s.collectedAt >= options_.fresh) return false;
  }
  return true;
}

std::string Collector::Scrape(const Context& ctx) {
  // Wakes the wait below when the client goes away.
  auto registration = ctx.onCancel([this] {
    // Without the lock, the notification could fall between the wait's check of ctx and its sleep,
    // and be lost.
    std::lock_guard lock(mu_);
    ended_.notify_all();
  });
  std::vector<std::thread> finished;
  std::string out;
  {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    std::vector<std::pair<std::size_t, std::uint64_t>> awaited;  // source, collections ended
    for (std::size_t i = 0; i < states_.size(); ++i) {
      State& s = states_[i];
      const bool fresh = s.collectedAt && now - *s.collectedAt < options_.fresh;
      // With the default options, figures 1.4 s old are served and renewed in the background; at
      // 2.5 s the scrape waits for new ones. The test of fresh comes first because it guards the
      // dereference.
      const bool renew = !fresh || now - *s.collectedAt >= options_.renew;
      if (renew && !s.running && !stop_.context().done()) start(i, finished);
      if (fresh) continue;
      awaited.emplace_back(i, s.completed);
    }
    auto deadline = now + options_.wait;
    if (const auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
    ended_.wait_until(lock, deadline, [&] {
      if (ctx.done()) return true;
      for (const auto& [i, seen] : awaited) {
        if (states_[i].completed == seen) return false;
      }
      return true;
    });

    Exposition ages({kAge});
    // Read again because the wait may have lasted seconds, and new figures may be later than now.
    const auto at = Clock::now();
    for (std::size_t i = 0; i < states_.size(); ++i) {
      out += states_[i].text;
      if (const auto& c = states_[i].collectedAt) {
        ages.add({kAge.name,
                  {{"source", sources_[i].name}},
                  std::chrono::duration<double>(at - *c).count()});
      }
    }
    out += ages.text();
  }
  for (std::thread& t : finished) t.join();
  return out;
}

}  // namespace orvane::metrics
