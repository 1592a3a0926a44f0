// Slows down password guessing. Per client address: after 5 failed password
// checks in a row, each further attempt must wait 2^n units (n = failures
// beyond 4; one unit is a second, the wait at most 5 minutes) and is refused
// until then; while an address has failures to spare, at most that many of
// its checks run at once (one at a time once it is throttled), so parallel
// guesses cannot overtake the count. Across all addresses, at most 4 checks
// run at once; further ones wait for a turn. A success clears the address.
// The record lives in memory: a restart forgets it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/duration.h"

namespace orvane::auth {

struct ThrottleOptions {
  int freeFailures = 5;
  Duration unit = std::chrono::seconds(1);
  Duration cap = std::chrono::minutes(5);
  int concurrentChecks = 4;
  // An address whose last failure is this old starts afresh.
  Duration forgetAfter = std::chrono::hours(24);
  std::size_t maxClients = 10000;  // the oldest records go first beyond it
};

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(ThrottleOptions options = {},
                    std::function<Clock::time_point()> now = Clock::now);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Leave to check one password; says how it went. Left without a verdict
  // (the check could not be made), it counts for nothing.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(o.owner_), client_(std::move(o.client_)), turn_(o.turn_) {
      o.owner_ = nullptr;
    }
    Permit& operator=(Permit&&) = delete;
    ~Permit();
    void succeeded();
    void failed();

   private:
    friend class Throttle;
    Permit(Throttle* owner, std::string client) : owner_(owner), client_(std::move(client)) {}
    void settle(std::optional<bool> ok);
    Throttle* owner_;
    std::string client_;
    bool turn_ = false;  // holds one of the checks that may run at once
  };

  // A permit, or the time to wait before the next attempt (zero when ctx
  // ended while the check waited for its turn).
  struct Admission {
    std::optional<Permit> permit;
    Duration retryAfter{};
  };
  Admission admit(const Context& ctx, const std::string& client);

  // The time the client must still wait (zero when it may try now).
  Duration waitFor(const std::string& client);

 private:
  struct Record {
    int failures = 0;
    int inflight = 0;
    Clock::time_point blockedUntil{};
    Clock::time_point lastFailure{};
  };
  void release(const std::string& client, bool turn, std::optional<bool> ok);
  Record* find(const std::string& client, Clock::time_point now);  // under mu_
  void makeRoom();                                                 // under mu_
  Duration blockFor(int failures) const;

  const ThrottleOptions options_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable turns_;
  int running_ = 0;
  std::map<std::string, Record> clients_;
};

}  // namespace orvane::auth
