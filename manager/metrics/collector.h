// The workstation's figures for GET /metrics, kept a short while so that
// scrapes every few seconds cost at most one collection.
//
// The figures come from sources (the live probes, memory, disks, the
// GPU's memory, the model server, the containers), each collected on a
// thread of its own under its own time limit, one collection of a source at
// a time. A scrape takes as they are the figures of every source collected
// within the freshness period (2 s); for the others it starts a collection,
// or joins the one under way, and waits for it at most the scrape's wait
// (3 s). A source still collecting then is served with the figures of its
// previous collection (none the first time), and its collection goes on for
// the scrapes to come. A scrape therefore answers within the wait however
// slow a source is, and a source that hangs costs one thread until its time
// limit. Each source's figures are turned into text once per collection.
//
// Figures past the renewal age (1 s) are still taken as they are, but the
// scrape starts their next collection without waiting for it: under frequent
// scrapes the figures are renewed before they go stale, and no scrape waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "manager/metrics/exposition.h"

namespace orvane::metrics {

struct Source {
  std::string name;              // its value of the "source" label
  std::vector<Family> families;  // every family its samples belong to
  Duration limit;                // a collection's time limit
  std::function<std::vector<Sample>(const Context&)> collect;
};

struct CollectorOptions {
  Duration fresh = std::chrono::seconds(2);
  Duration renew = std::chrono::seconds(1);  // at most fresh
  Duration wait = std::chrono::seconds(3);
};

class Collector {
 public:
  explicit Collector(std::vector<Source> sources, CollectorOptions options = {});
  // Cancels the collections under way and waits for them.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Every source's families in the sources' order, then how old each
  // source's figures are. Waits as described above, or less when ctx ends.
  std::string Scrape(const Context& ctx);
  // True when every source's figures will still be fresh in margin: a
  // scrape until then takes them as they are, without waiting.
  bool FreshFor(Duration margin) const;

 private:
  struct State {
    std::string text;  // the families with the last figures
    std::optional<std::chrono::steady_clock::time_point> collectedAt;
    bool running = false;
    std::uint64_t completed = 0;  // collections ended
    std::thread worker;
  };

  // Starts a collection of source i; mu_ held.
  void start(std::size_t i, std::vector<std::thread>& finished);
  void collect(std::size_t i);

  const std::vector<Source> sources_;
  const CollectorOptions options_;
  CancelSource stop_;
  mutable std::mutex mu_;  // guards states_; never held during a collection
  std::condition_variable ended_;
  std::vector<State> states_;
};

}  // namespace orvane::metrics
