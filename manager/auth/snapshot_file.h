// A state file written from snapshots taken under a store's lock but
// written outside it: snapshots may reach the writer out of order, and one
// older than a snapshot already written is dropped, so that the file never
// goes back in time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "manager/state/store.h"

namespace orvane::auth {

class SnapshotFile {
 public:
  SnapshotFile(const state::Store& state, std::string_view name) : state_(state), name_(name) {}

  // Writes text (private to root) unless a later version is already there.
  Status write(std::uint64_t version, const std::string& text) {
    std::lock_guard lock(mu_);
    if (version <= saved_) return {};
    Status s = state_.write(name_, text, 0600);
    if (s) saved_ = version;
    return s;
  }

 private:
  const state::Store& state_;
  const std::string name_;
  std::mutex mu_;
  std::uint64_t saved_ = 0;  // under mu_
};

}  // namespace orvane::auth
