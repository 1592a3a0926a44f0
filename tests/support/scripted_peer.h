// A scripted HTTP peer for tests of outgoing requests: it listens on a free
// loopback port, keeps each request exactly as it arrived (head and body),
// answers every one with the same raw bytes and closes the connection. Raw
// bytes let a test send what no well-behaved server would (invalid UTF-8,
// odd framing).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace orvane::testing {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string answer);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received so far, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void serve();

  const std::string answer_;
  UniqueFd listener_;
  UniqueFd stop_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An answer of status 200 whose body is the given lines, each ended by "\n",
// delimited by the end of the connection.
std::string ndjsonAnswer(const std::vector<std::string>& lines);

}  // namespace orvane::testing
