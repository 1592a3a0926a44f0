// An image registry for the harness's engine: Debian's docker-registry
// (the distribution project's server) on 127.0.0.1:5001 of the calling
// thread's network (an EngineTest's: the engine's), behind a relay on
// 127.0.0.1:5000, which the engine asks first for every image of the
// default registry (engine.sh sets it as its mirror). The engine thus pulls
// "grafana/grafana-oss:latest" from here, with real layers, progress and
// digests. The relay can slow the registry's answers to a given rate, or
// hold them (a download that makes no progress). The registry process, its
// storage and the relay end with the object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "common/fd.h"
#include "tests/support/docker.h"
#include "tests/support/log_capture.h"

namespace orvane::testing {

class LocalRegistry {
 public:
  explicit LocalRegistry(const Engine& engine);
  ~LocalRegistry();
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  // Publishes the engine's image `local` as `reference` of the default
  // registry ("grafana/grafana-oss:latest"). The engine then keeps neither
  // name (a name a container still uses stays), so that its next pull
  // downloads the image.
  void push(const std::string& local, const std::string& reference);

  // Bytes per second of the registry's answers (0: as fast as it goes).
  void setRate(std::int64_t bytesPerSecond) { rate_ = bytesPerSecond; }
  // While held, nothing of the registry's answers goes through.
  void hold(bool held) { held_ = held; }
  // Bytes that went from the registry to the engine so far.
  std::int64_t relayed() const { return relayed_; }

 private:
  void acceptLoop();
  void relay(UniqueFd client);

  const Engine& engine_;
  TempDir dir_;
  pid_t pid_ = -1;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> rate_{0};
  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> relayed_{0};
  std::mutex mu_;
  std::list<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace orvane::testing
