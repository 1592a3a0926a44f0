// Publishes a port of a private network namespace on a listening socket of
// another one: each connection accepted on the listening socket (made
// wherever the caller made it) gets a connection to 127.0.0.1:port of the
// network namespace of the thread that builds the forwarder, and bytes are
// copied both ways until both sides have finished. Everything is closed when
// the object goes.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::demo {

class Forwarder {
 public:
  // Takes the listening socket; port is reached from the calling thread's
  // network namespace.
  Forwarder(int listenFd, int port);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

 private:
  struct Relay {
    int client = -1;
    int target = -1;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void acceptLoop();
  void copy(Relay& relay) const;

  int listen_;
  int port_;
  int stop_;  // an eventfd: readable once the forwarder stops
  std::mutex mu_;
  std::list<std::unique_ptr<Relay>> relays_;
  std::thread acceptor_;
};

}  // namespace orvane::demo
