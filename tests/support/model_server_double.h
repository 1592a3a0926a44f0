// The model-server double (tests/doubles) as a child process on a free port,
// scripted with a scenario and questioned about the requests it received.
#pragma once

#include <sys/types.h>

#include <boost/json/array.hpp>
#include <string>

#include "tests/support/log_capture.h"

namespace orvane::testing {

class ModelServerDouble {
 public:
  explicit ModelServerDouble(const std::string& scenario = "{}");
  ~ModelServerDouble();
  ModelServerDouble(const ModelServerDouble&) = delete;
  ModelServerDouble& operator=(const ModelServerDouble&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces the scenario.
  void setScenario(const std::string& scenario);
  // The requests received so far: method, path, body, outcome.
  boost::json::array requests();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orvane::testing
