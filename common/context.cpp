/*
 * Implements cancellation through a shared state that holds a deadline, a cancelled flag with its
 * reason, and the registered callbacks. Cancelling takes the callbacks out of the state and runs
 * them on the calling thread; a child source registers one with its parent, which is how
 * cancellation travels down the tree. A passing deadline runs no callback: it is only noticed when
 * done() or err() compares it with the clock.
 */
#include "common/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace orvane {

namespace detail {

struct ContextCallback {
  std::function<void()> fn;
  std::mutex running;  // held while fn runs, so withdrawal can wait for it
  // Read and written only while running is held.
  bool withdrawn = false;
};

struct ContextState {
  std::optional<Context::Clock::time_point> deadline;
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::string reason;
  std::map<std::uint64_t, std::shared_ptr<ContextCallback>> callbacks;
  std::uint64_t nextId = 0;

  // Only the first call has an effect, so the first reason stays. Callbacks run after mu is
  // released, in order of registration, because they may call back into this state: a child's
  // callback calls err() on the parent, which locks mu.
  void cancel(const std::string& why) {
    std::map<std::uint64_t, std::shared_ptr<ContextCallback>> taken;
    {
      std::lock_guard lock(mu);
      if (cancelled.load()) return;
      reason = why;
      cancelled.store(true);
      taken.swap(callbacks);
    }
    for (auto& [id, cb] : taken) {
      std::lock_guard run(cb->running);
      if (!cb->withdrawn) cb->fn();
    }
  }
};

}  // namespace detail

namespace {
const std::string kCanceled = "context canceled";
const std::string kDeadline = "context deadline exceeded";
}  // namespace

Context::Context() = default;

bool Context::done() const {
  if (!state_) return false;
  if (state_->cancelled.load()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<std::string> Context::err() const {
  if (!state_) return std::nullopt;
  if (state_->cancelled.load()) {
    std::lock_guard lock(state_->mu);
    return state_->reason;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return kDeadline;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

Context::Registration Context::onCancel(std::function<void()> f) const {
  Registration r;
  if (!state_) return r;  // never cancelled
  auto cb = std::make_shared<detail::ContextCallback>();
  cb->fn = std::move(f);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      state_->callbacks.emplace(state_->nextId++, cb);
      r.state_ = state_;
      r.callback_ = std::move(cb);
      return r;
    }
  }
  // Cancelled already: f runs here with mu released, and the empty registration returned has
  // nothing to withdraw.
  cb->fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), callback_(std::move(o.callback_)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The previous callback is withdrawn when old leaves this block, which may wait for its run to
    // end.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    callback_ = std::move(o.callback_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!callback_) return;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->callbacks.begin(); it != state_->callbacks.end(); ++it) {
      if (it->second == callback_) {
        state_->callbacks.erase(it);
        return;
      }
    }
  }
  // Already taken by a cancellation: wait for its run to end, if any.
  std::lock_guard run(callback_->running);
  // If the cancelling thread has taken the callback but not yet started it, this makes it skip fn.
  callback_->withdrawn = true;
}

CancelSource::CancelSource(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = parent.deadline();
  context_ = Context(s);
  context_.values_ = parent.values_;
  std::weak_ptr<detail::ContextState> weak = s;
  // The weak pointer keeps the parent's callback list from prolonging the child's life.
  parentLink_ = parent.onCancel([weak, parent] {
    if (auto child = weak.lock()) child->cancel(parent.err().value_or(kCanceled));
  });
}

Context::Clock::time_point deadlineAfter(Duration d, Context::Clock::time_point from) {
  using TimePoint = Context::Clock::time_point;
  const auto since = from.time_since_epoch();
  // Compares without adding, since the sum itself could overflow: with a maximum of 100, since 90
  // and d 20, 90 > 80 gives the maximum.
  if (d > Duration::zero() && since > TimePoint::duration::max() - d) return TimePoint::max();
  if (d < Duration::zero() && since < TimePoint::duration::min() - d) return TimePoint::min();
  return from + d;
}

CancelSource::CancelSource(const Context& parent, Duration timeout) : CancelSource(parent) {
  const auto own = deadlineAfter(timeout);
  auto& d = context_.state_->deadline;
  if (!d || own < *d) d = own;
}

CancelSource::~CancelSource() {
  parentLink_ = Context::Registration();
  cancel();
}

void CancelSource::cancel() {
  context_.state_->cancel(kCanceled);
}

}  // namespace orvane
