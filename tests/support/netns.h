// A network namespace of the test's own, holding only a loopback interface
// (up). The calling thread enters it for the object's life, and so does
// every process it starts meanwhile: a manager, an sshd or a double started
// then listens there and sees "localhost" as that namespace's loopback, so
// that fixed ports (22, 9000, the known services) are the test's, not the
// host's. The namespace goes away with its last process; the host's network
// is never touched.
#pragma once

#include <string>

namespace orvane::testing {

class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Runs a /bin/sh command inside (iptables rules, say); its exit status.
  int shell(const char* command) const;

 private:
  int original_ = -1;  // the thread's namespace before
};

// The calling thread in an existing network namespace (a file such as
// /proc/PID/ns/net, or a bind mount of one) for the object's life, with
// every process it starts meanwhile; the namespace is left as it was.
class JoinedNetwork {
 public:
  explicit JoinedNetwork(const std::string& path);
  ~JoinedNetwork();
  JoinedNetwork(const JoinedNetwork&) = delete;
  JoinedNetwork& operator=(const JoinedNetwork&) = delete;

 private:
  int original_ = -1;  // the thread's namespace before
};

}  // namespace orvane::testing
