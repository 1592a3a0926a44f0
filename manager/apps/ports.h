// Whether the host ports a catalogue entry publishes are free, checked before
// its container is created: a port that a running container publishes or
// that a socket of the host holds makes the installation fail at once, with
// the holder named when it can be found (the container, else the process).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "manager/apps/models.h"
#include "manager/executor/executor.h"

namespace orvane::apps {

struct HostPort {
  int port = 0;
  bool udp = false;
  // "8200", or "51820/udp".
  std::string label() const;
};

// The host side of a port mapping ("3000:8080", "51820:51820/udp",
// "127.0.0.1:80:80"); nothing when it names no single port.
std::optional<HostPort> parseHostPort(std::string_view mapping);

// The containers of a "NAME<tab>PORTS" listing that publish the host port.
std::vector<std::string> containersPublishing(std::string_view listing, const HostPort& port);

// The process name of an `ss -p` line ("users:(("caddy",pid=..." gives caddy).
std::string processOf(std::string_view ssOutput);

// The first TCP port the entry publishes on the host (its web page, for
// every entry that has one); nothing for a service on UDP only.
std::optional<int> firstTcpPort(const PersistentService& s);

// True when a socket of this host already holds the port on any address.
bool hostPortBusy(const HostPort& port);

// The failure text for the first published port of the entry that something
// other than the entry's own container holds; nothing when all are free.
std::optional<std::string> checkHostPorts(executor::Executor& exec, const Context& ctx,
                                          const PersistentService& s);

}  // namespace orvane::apps
