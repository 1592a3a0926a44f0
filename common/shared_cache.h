// A value fetched on demand and kept for a while, for concurrent callers that
// all want it: a caller that finds it fresh takes it at once; callers that
// find it stale share one fetch in flight instead of each running their own.
//
// The fetch runs on the thread of the caller that starts it, under a context
// of its own, cancelled once every caller waiting for it has gone: a client
// that leaves stops nothing that others still wait for, and the last one to
// leave stops the fetch. What the fetch returns is kept unless it was cut
// short that way, or an invalidation came while it ran (a fetch that started
// before a change may have seen the state before it). A caller whose own
// context ends while it waits gets an empty value. The context of the
// caller that fetches is followed for its cancellation, not its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/context.h"

namespace orvane {

template <class T>
class SharedCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedCache(Clock::duration ttl) : ttl_(ttl) {}
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  // The kept value while it is fresh, else the result of the fetch in flight
  // (joined, or started here: fetch(context) returns a T).
  template <class Fetch>
  std::shared_ptr<const T> get(const Context& ctx, Fetch&& fetch);

  // Makes the next caller fetch again, and keeps it from joining a fetch
  // that started before.
  void invalidate() {
    std::lock_guard lock(mu_);
    ++generation_;
    storedAt_.reset();
  }

  // Callers waiting for the fetch in flight, the one fetching included
  // (0 when none runs).
  int waiting() const {
    std::lock_guard lock(mu_);
    return flight_ ? flight_->interested : 0;
  }

 private:
  struct Flight {
    explicit Flight(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    CancelSource cancel;              // the fetch's own context
    int interested = 1;               // callers still waiting, the one fetching included
    std::shared_ptr<const T> result;  // set once the fetch has ended
  };

  std::shared_ptr<const T> follow(const Context& ctx, const std::shared_ptr<Flight>& f);
  // One caller fewer; the last one cancels the fetch.
  void leave(const std::shared_ptr<Flight>& f);
  void finish(const std::shared_ptr<Flight>& f, std::shared_ptr<const T> result, bool keep);

  const Clock::duration ttl_;
  mutable std::mutex mu_;  // guards everything below; never held during a fetch
  std::condition_variable ended_;
  std::shared_ptr<const T> value_;
  std::optional<Clock::time_point> storedAt_;  // nothing: stale
  std::uint64_t generation_ = 0;               // counts the invalidations
  std::shared_ptr<Flight> flight_;             // the latest fetch under way
};

template <class T>
template <class Fetch>
std::shared_ptr<const T> SharedCache<T>::get(const Context& ctx, Fetch&& fetch) {
  std::shared_ptr<Flight> f;
  bool fetching = false;
  {
    std::lock_guard lock(mu_);
    if (value_ && storedAt_ && Clock::now() - *storedAt_ < ttl_) return value_;
    if (flight_ && flight_->generation == generation_ && flight_->interested > 0) {
      ++flight_->interested;
      f = flight_;
    } else {
      flight_ = std::make_shared<Flight>(generation_);
      f = flight_;
      fetching = true;
    }
  }
  if (!fetching) return follow(ctx, f);

  try {
    std::optional<T> value;
    {
      // The caller's departure counts as one fewer waiting; the registration
      // is withdrawn before the lock is taken again.
      auto registration = ctx.onCancel([this, f] { leave(f); });
      value.emplace(fetch(f->cancel.context()));
    }
    auto result = std::make_shared<const T>(std::move(*value));
    finish(f, result, !f->cancel.context().done());
    return result;
  } catch (...) {
    finish(f, std::make_shared<const T>(), false);
    throw;
  }
}

template <class T>
std::shared_ptr<const T> SharedCache<T>::follow(const Context& ctx,
                                                const std::shared_ptr<Flight>& f) {
  // Wakes this caller when its context is cancelled (a deadline bounds the
  // wait itself).
  auto registration = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    ended_.notify_all();
  });
  bool last = false;
  {
    std::unique_lock lock(mu_);
    const auto deadline = ctx.deadline();
    while (!f->result && !ctx.done()) {
      if (deadline) {
        ended_.wait_until(lock, *deadline);
      } else {
        ended_.wait(lock);
      }
    }
    if (f->result) return f->result;
    last = --f->interested == 0;
  }
  if (last) f->cancel.cancel();
  return std::make_shared<const T>();
}

template <class T>
void SharedCache<T>::leave(const std::shared_ptr<Flight>& f) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = !f->result && --f->interested == 0;
  }
  if (last) f->cancel.cancel();
}

template <class T>
void SharedCache<T>::finish(const std::shared_ptr<Flight>& f, std::shared_ptr<const T> result,
                            bool keep) {
  {
    std::lock_guard lock(mu_);
    if (keep && f->generation == generation_) {
      value_ = result;
      storedAt_ = Clock::now();
    }
    f->result = std::move(result);
    if (flight_ == f) flight_.reset();
  }
  ended_.notify_all();
}

}  // namespace orvane
