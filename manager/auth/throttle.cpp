/*
 * Limits password checks per client and across all clients. admit finds or makes the client's
 * record, reserves an in-flight place, waits for a shared turn and hands out a Permit; its
 * verdict, or its destruction without one, reaches release, which gives both back and updates the
 * failures. mu_ guards the records and the turn count, and release takes it, so a live permit must
 * not be settled or destroyed while it is held.
 */
#include "manager/auth/throttle.h"

#include <algorithm>

namespace orvane::auth {

Throttle::Throttle(ThrottleOptions options, std::function<Clock::time_point()> now)
    : options_(options), now_(std::move(now)) {}

Throttle::Permit::~Permit() {
  settle(std::nullopt);
}

void Throttle::Permit::succeeded() {
  settle(true);
}

void Throttle::Permit::failed() {
  settle(false);
}

// Clearing owner_ makes the first verdict final: the destructor that follows, or a second call,
// then does nothing.
void Throttle::Permit::settle(std::optional<bool> ok) {
  if (owner_ != nullptr) owner_->release(client_, turn_, ok);
  owner_ = nullptr;
}

// With the defaults, 5 failures give n = 1 and 2 s, 8 give n = 4 and 16 s, and 13 reach 512 s, cut
// to 300. Stopping at the cap keeps the doubling from overflowing.
Duration Throttle::blockFor(int failures) const {
  const int n = failures - options_.freeFailures + 1;  // 1 on the fifth failure
  if (n <= 0) return Duration::zero();
  Duration d = options_.unit;
  for (int i = 0; i < n && d < options_.cap; ++i) d *= 2;
  return std::min(d, options_.cap);
}

Throttle::Record* Throttle::find(const std::string& client, Clock::time_point now) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return nullptr;
  Record& r = it->second;
  // A record with checks in flight must stay, since release still has to lower its count.
  if (r.inflight == 0 && r.failures > 0 && now - r.lastFailure >= options_.forgetAfter) {
    clients_.erase(it);
    return nullptr;
  }
  return &r;
}

void Throttle::makeRoom() {
  while (clients_.size() >= options_.maxClients) {
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->second.inflight > 0) continue;
      if (oldest == clients_.end() || it->second.lastFailure < oldest->second.lastFailure)
        oldest = it;
    }
    if (oldest == clients_.end()) return;  // every one has a check under way
    clients_.erase(oldest);
  }
}

Duration Throttle::waitFor(const std::string& client) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  const Record* r = find(client, now);
  if (r == nullptr || r->blockedUntil <= now) return Duration::zero();
  return r->blockedUntil - now;
}

Throttle::Admission Throttle::admit(const Context& ctx, const std::string& client) {
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    Record* r = find(client, now);
    if (r == nullptr) {
      makeRoom();
      r = &clients_[client];
    }
    if (r->blockedUntil > now) return {std::nullopt, r->blockedUntil - now};
    // With 3 of 5 failures used, 2 checks may run at once; from 4 on, one.
    const int allowance = std::max(options_.freeFailures - r->failures, 1);
    if (r->inflight >= allowance) return {std::nullopt, options_.unit};
    ++r->inflight;
  }
  Permit permit(this, client);
  // Wait for a turn among the checks of every client. A cancellation wakes
  // the wait; a deadline bounds it.
  auto wake = ctx.onCancel([this] {
    { std::lock_guard lock(mu_); }
    // The lock taken just above means a waiter has either seen the cancellation or is already
    // asleep, so the notification is not lost.
    turns_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto free = [&] { return running_ < options_.concurrentChecks || ctx.done(); };
  if (const auto deadline = ctx.deadline()) {
    turns_.wait_until(lock, *deadline, free);
  } else {
    turns_.wait(lock, free);
  }
  if (running_ >= options_.concurrentChecks || ctx.done()) {
    lock.unlock();
    return {};  // the permit goes without a verdict and without a turn
  }
  ++running_;
  permit.turn_ = true;
  return {std::move(permit), Duration::zero()};
}

void Throttle::release(const std::string& client, bool turn, std::optional<bool> ok) {
  {
    std::lock_guard lock(mu_);
    if (turn) --running_;
    const auto now = now_();
    auto it = clients_.find(client);
    if (it != clients_.end()) {
      Record& r = it->second;
      --r.inflight;
      if (ok && *ok) {
        r.failures = 0;
        r.blockedUntil = {};
      } else if (ok) {
        ++r.failures;
        r.lastFailure = now;
        const Duration block = blockFor(r.failures);
        if (block > Duration::zero())
          r.blockedUntil = now + std::chrono::duration_cast<Clock::duration>(block);
      }
      if (r.inflight == 0 && r.failures == 0) clients_.erase(it);
    }
  }
  turns_.notify_all();
}

}  // namespace orvane::auth
