/*
 * Each published mapping is parsed into a host port, looked up in the listing of running
 * containers, and then, if no other container holds it, tried with a real bind. checkHostPorts
 * drives this and stops at the first conflict; the rest are the small steps it calls. The listing
 * comes before the bind because a bind cannot tell the entry's own container from a stranger. The
 * process name is asked for last, when a bind has already failed, and only improves the message.
 */
#include "manager/apps/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "common/fd.h"
#include "common/format.h"
#include "common/strings.h"

namespace orvane::apps {

namespace {

// The whole text must be a number from 1 to 65535. from_chars stops at the first character that is
// no digit, so "8000-8001" leaves end short of the text and is refused, as are an empty text and a
// value too large for int.
std::optional<int> portNumber(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0 || v > 65535) return std::nullopt;
  return v;
}

// True when binding the wildcard address of the family to the port fails
// because it is taken. A TCP probe sets SO_REUSEADDR, so that connections
// lingering in TIME_WAIT do not count, only a socket that listens there.
bool bindFails(int family, const HostPort& p) {
  UniqueFd fd(::socket(family, (p.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  if (!fd) return false;  // no such family here: nothing can hold the port in it
  const int one = 1;
  // Left out for UDP, because Linux lets two UDP sockets that both set this option share a port,
  // and the bind would then succeed beside the holder.
  if (!p.udp) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  // An IPv6 wildcard socket would claim the IPv4 port as well; V6ONLY keeps this probe to its own
  // family, and the AF_INET call covers the other.
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(p.port));
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(p.port));
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  // Only EADDRINUSE means taken. Another failure, such as EACCES on a privileged port, says
  // nothing about a holder.
  return rc != 0 && errno == EADDRINUSE;
}

}  // namespace

std::string HostPort::label() const {
  return udp ? format("%d/udp", port) : std::to_string(port);
}

std::optional<HostPort> parseHostPort(std::string_view mapping) {
  HostPort p;
  if (mapping.ends_with("/udp")) {
    p.udp = true;
    mapping.remove_suffix(4);
  } else if (mapping.ends_with("/tcp")) {
    mapping.remove_suffix(4);
  }
  const auto parts = text::split(mapping, ":");
  if (parts.size() < 2) return std::nullopt;
  const auto port = portNumber(parts[parts.size() - 2]);
  if (!port) return std::nullopt;
  p.port = *port;
  return p;
}

std::vector<std::string> containersPublishing(std::string_view listing, const HostPort& port) {
  std::vector<std::string> names;
  for (std::string_view line : text::split(listing, "\n")) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = text::trimSpace(line.substr(0, tab));
    // Mappings read "0.0.0.0:8200->80/tcp", ":::8200->80/tcp" or, for a
    // range, "0.0.0.0:8000-8001->8000-8001/tcp".
    for (std::string_view m : text::split(line.substr(tab + 1), ", ")) {
      // A port that is exposed but not published reads "80/tcp", without an arrow, and holds
      // nothing on the host.
      const auto arrow = m.find("->");
      if (arrow == std::string_view::npos) continue;
      const std::string_view host = m.substr(0, arrow);
      const std::string_view target = m.substr(arrow + 2);
      if (target.ends_with("/udp") != port.udp) continue;
      // The last colon ends the address, also in ":::8200". Without a colon rfind gives npos, and
      // npos + 1 wraps to 0, which keeps the whole text.
      std::string_view range = host.substr(host.rfind(':') + 1);
      const auto dash = range.find('-');
      const auto first = portNumber(range.substr(0, dash));
      // A single port is a range of one. For "8000-8001", first is 8000 and last 8001, so both
      // ports match.
      const auto last = dash == std::string_view::npos ? first : portNumber(range.substr(dash + 1));
      if (first && last && *first <= port.port && port.port <= *last) {
        names.emplace_back(name);
        // The same port is often listed once for IPv4 and once for IPv6; leaving the loop here
        // names the container once.
        break;
      }
    }
  }
  return names;
}

std::string processOf(std::string_view ssOutput) {
  constexpr std::string_view kUsers = "users:((\"";
  const auto start = ssOutput.find(kUsers);
  if (start == std::string_view::npos) return {};
  const std::string_view rest = ssOutput.substr(start + kUsers.size());
  return std::string(rest.substr(0, rest.find('"')));
}

std::optional<int> firstTcpPort(const PersistentService& s) {
  for (const auto& mapping : s.Ports) {
    if (auto p = parseHostPort(mapping); p && !p->udp) return p->port;
  }
  return std::nullopt;
}

bool hostPortBusy(const HostPort& port) {
  return bindFails(AF_INET, port) || bindFails(AF_INET6, port);
}

std::optional<std::string> checkHostPorts(executor::Executor& exec, const Context& ctx,
                                          const PersistentService& s) {
  std::optional<std::string> listing;  // the running containers' ports, read once
  for (const auto& mapping : s.Ports) {
    const auto port = parseHostPort(mapping);
    if (!port) continue;
    if (!listing) {
      const auto r =
          exec.RunUnsafe(ctx, "docker ps --format '{{.Names}}\\t{{.Ports}}' 2>/dev/null");
      // A failed listing becomes an empty one, so the check goes on with sockets alone and docker
      // is not asked again for the next mapping.
      listing = r.Success ? r.Stdout : "";
    }
    std::string holder;
    bool own = false;  // the entry's own container, which the installation replaces
    for (const auto& name : containersPublishing(*listing, *port)) {
      if (name == s.Name) {
        own = true;
      } else if (holder.empty()) {
        holder = format("le conteneur %s", name);
      }
    }
    // The bind would fail here because of the entry's own container, so it is not tried.
    if (holder.empty() && own) continue;
    if (holder.empty()) {
      if (!hostPortBusy(*port)) continue;
      const auto r = exec.RunUnsafe(
          ctx, format("ss -H -%slnp 'sport = :%d' 2>/dev/null", port->udp ? "u" : "t", port->port));
      // ss may show no process, for instance without the rights to see it; the message below then
      // names the port alone.
      const std::string process = r.Success ? processOf(r.Stdout) : "";
      if (!process.empty()) holder = format("le processus %s", process);
    }
    if (holder.empty()) {
      return format("Le port %s est deja utilise: impossible d'installer %s", port->label(),
                    s.Name);
    }
    return format("Le port %s est deja utilise par %s: impossible d'installer %s", port->label(),
                  holder, s.Name);
  }
  return std::nullopt;
}

}  // namespace orvane::apps
