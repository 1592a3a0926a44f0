// Following the start-up bootstrap of a running manager: the percentages a
// dashboard sees while polling GET /api/bootstrap/status, and the ones its
// "[Bootstrap] [N%]" log lines give.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/manager_process.h"

namespace orvane::testing {

struct BootstrapRun {
  std::vector<int> polled;   // each percentage when it changed, in order
  boost::json::value final;  // the last status read
  std::string contentType;   // of the last answer
  bool finished = false;     // not running, at 100
};

// Polls the status until the installation task ends (or the timeout).
BootstrapRun pollBootstrap(const ManagerProcess& m,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The percentages of the log's status lines, in order.
std::vector<int> loggedProgress(const std::string& log);

// Whether every value of part appears in whole, in the same order.
bool inOrderWithin(const std::vector<int>& part, const std::vector<int>& whole);

}  // namespace orvane::testing
