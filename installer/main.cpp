// orvane-installer: serves the installer page on a loopback port chosen by
// the system, prints its address and opens the browser on it; everything
// else happens in answer to the page's requests.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/duration.h"
#include "common/http/router.h"
#include "common/http/server.h"
#include "common/log.h"
#include "installer/credentials.h"
#include "installer/handlers.h"
#include "installer/installation.h"
#include "installer/known_hosts.h"
#include "installer/models.h"
#include "installer/platform.h"
#include "installer/web_files.h"

using namespace orvane;
using namespace orvane::installer;

namespace {

// The server has no time limits: an installation streams for minutes and
// the page may stay open for hours.
constexpr auto kNoLimit = std::chrono::hours(24 * 365 * 10);

std::string knownHostsPath() {
  auto profile = platform::profileDir();
  if (!profile) return {};
  const char sep = platform::pathSeparator();
  return *profile + sep + ".orvane-installer" + sep + "known_hosts";
}

// ORVANE_TEST_SSH_KEEPALIVE (a duration of whole seconds, "2s") shortens the
// watch of silent links for the tests: probes after that long, the link
// given up after four times that. Anything else keeps the shipped bounds.
Keepalive keepalive() {
  Keepalive k;
  const char* value = std::getenv("ORVANE_TEST_SSH_KEEPALIVE");
  if (value == nullptr) return k;
  const auto interval = parseDuration(value);
  if (!interval || *interval < std::chrono::seconds(1)) return k;
  k.interval = std::chrono::duration_cast<std::chrono::seconds>(*interval);
  k.deadline = 4 * k.interval;
  return k;
}

}  // namespace

int main() {
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.readTimeout = kNoLimit;
  options.writeTimeout = kNoLimit;
  options.idleTimeout = kNoLimit;

  CredentialStore store;
  KnownHosts knownHosts(knownHostsPath());
  Installation installation(store, knownHosts, getPayloadDir(), keepalive());
  Models models(knownHosts, keepalive());
  Handlers handlers(store, installation, models);
  http::Router router;
  auto web = webFiles().sub("web");
  if (!web) {
    log::line("Impossible de demarrer le serveur: " + web.error().message());
    return 1;
  }
  registerRoutes(router, handlers, *web);

  // The guard needs the port, known once the listener is open.
  struct Deferred final : http::Handler {
    http::Handler* next = nullptr;
    void serveHTTP(http::ResponseWriter& w, http::Request& r) override { next->serveHTTP(w, r); }
    bool servesInline(http::Request& r) const override { return next->servesInline(r); }
  } front;
  http::Server server(options, front);
  if (Status st = server.listen(); !st) {
    log::line("Impossible de demarrer le serveur: " + st.error().message());
    return 1;
  }
  LocalOnly guard(router, server.port());
  front.next = &guard;

  const std::string address = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string rule(45, '=');
  std::printf(
      "%s\n  Orvane Manager - Installateur\n%s\n  Interface : %s\n  Ctrl+C pour quitter\n%s\n",
      rule.c_str(), rule.c_str(), address.c_str(), rule.c_str());
  std::fflush(stdout);

  std::thread([address] { platform::openBrowser(address); }).detach();

  Status st = server.serve();
  log::line(st ? std::string("serveur arrete") : st.error().message());
  return 1;
}
