// The model-server double's state: the scenario in force and the log of the
// requests received, both shared by the handler tasks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http/message.h"
#include "tests/doubles/scenario.h"

namespace orvane::doubles {

// The scenario in force is the last one given: the file's (or the built-in
// one) at start, then every change of the file's text or every PUT replaces
// it wholesale. Pulls and deletions change its model lists until then.
class ScenarioStore {
 public:
  explicit ScenarioStore(std::string path);

  // Reads the file again (no file: nothing to do); a changed text replaces
  // the scenario.
  Status refresh();
  Status replace(std::string_view text);

  // Runs f on the scenario under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(scenario_);
  }

 private:
  std::mutex mu_;
  const std::string path_;
  std::string lastText_;
  Scenario scenario_;
};

class RequestLog {
 public:
  // Records a request being answered; returns its number.
  std::uint64_t add(const http::Request& r, std::string body);
  // completed: the whole answer went out; otherwise the client went away or
  // the connection failed before the end.
  void finish(std::uint64_t id, bool completed);
  void clear();
  // {"requests":[{method, path, content_type, body, outcome}]}, in arrival order.
  std::string toJson() const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string method, path, contentType, body, outcome;
  };
  mutable std::mutex mu_;
  std::uint64_t lastId_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace orvane::doubles
