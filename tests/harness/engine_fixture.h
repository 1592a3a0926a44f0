// Base of the black-box tests that need a real container engine: the
// harness's private one, which the ctest fixture "engine" starts before them
// (tests/harness/engine.sh). Each test begins and ends with the engine as the
// harness built it: no container, volume or user network, only its images
// ("alpine", "ollama/ollama" alias "ollama-double"). The test's thread runs
// in the engine's network namespace, and so does every process it starts
// (managers, doubles, servers): published ports and the ports the programs
// use are there, whatever listens on the host.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.h"
#include "tests/support/docker.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/netns.h"

namespace orvane::testing {

class EngineTest : public ::testing::Test {
 protected:
  // Joins the engine's network before the members of a derived test are
  // made, so that the servers among them start there too.
  EngineTest() {
    try {
      network_.emplace(engine_.network());
    } catch (const std::exception& e) {
      networkError_ = e.what();
    }
  }

  void SetUp() override {
    ASSERT_TRUE(engine_.running())
        << "no container engine answers at " << engine_.socket()
        << ": run these tests through ctest (fixture \"engine\"), or start it with "
           "tests/harness/engine.sh start " ORVANE_ENGINE_DIR;
    ASSERT_TRUE(network_) << networkError_;
    engine_.reset();
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) engine_.reset();
  }

  const Engine& engine() const { return engine_; }
  CommandResult docker(const std::string& args) const { return engine_.docker(args); }

  // The manager's test build, whose docker commands reach the engine.
  ManagerOptions managerOptions() const {
    return {.binary = ORVANE_MANAGER_TEST_BIN, .engineSocket = engine_.socket()};
  }

 private:
  Engine engine_{ORVANE_ENGINE_DIR};
  std::optional<JoinedNetwork> network_;  // left last, when the test's own members are gone
  std::string networkError_;
  bool ready_ = false;
};

// What the test build's POST /__test/exec answers: a command run through the
// manager's executor, with its fixed environment.
struct ExecResult {
  int status = 0;  // HTTP status
  int exitCode = -1;
  std::string out;
  std::string err;
  bool success = false;
  std::string body;  // the whole answer, for failure messages
};

inline ExecResult exec(const ManagerProcess& m, const std::string& command, bool unsafe = true) {
  json::Writer w;
  w.beginObject();
  json::member(w, "command", command);
  json::member(w, "unsafe", unsafe);
  w.endObject();
  ExecResult r;
  const auto answer =
      request(m.port(), "POST", "/__test/exec", {"Content-Type: application/json"}, w.take());
  r.status = answer.status;
  r.body = answer.body;
  const auto v = json::parse(answer.body);
  if (!v || !v->is_object()) return r;
  const auto& o = v->as_object();
  if (const auto* p = o.if_contains("exitCode"); p && p->is_int64()) {
    r.exitCode = static_cast<int>(p->as_int64());
  }
  if (const auto* p = o.if_contains("stdout"); p && p->is_string()) r.out = p->as_string();
  if (const auto* p = o.if_contains("stderr"); p && p->is_string()) r.err = p->as_string();
  if (const auto* p = o.if_contains("success"); p && p->is_bool()) r.success = p->as_bool();
  return r;
}

}  // namespace orvane::testing
