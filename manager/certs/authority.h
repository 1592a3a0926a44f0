// The local certificate authority of the reverse proxy (the container
// "caddy", its internal authority in the volume "caddy-data"): whether the
// proxy runs and which root certificate it holds, the renewal of the whole
// authority with the new root copied to the host file, and the reading of
// that file for download. Every container operation is a docker command
// line run through the executor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/json.h"
#include "manager/executor/executor.h"

namespace orvane::certs {

struct certStatusResponse {
  bool available = false;  // a root certificate could be read and decoded
  bool caddyUp = false;    // the proxy container is running
  std::string certInfo;    // subject=..., notBefore=..., notAfter=...
};

struct RenewResult {
  std::vector<std::string> logs;  // each "[OK] ..." or "[WARN] ..."
  bool success = false;           // every step "[OK]"
};

void toJson(json::Writer& w, const certStatusResponse& v);
void toJson(json::Writer& w, const RenewResult& v);

// The host's copy of the root certificate: through the read-only mount of
// the host's /etc first, then the manager's own file system.
inline const std::vector<std::string> kRootCertPaths = {"/host-etc/caddy/caddy-root-ca.crt",
                                                        "/etc/caddy/caddy-root-ca.crt"};

// The whole content of the first readable path; the error of the last
// attempt when none is.
Expected<std::string> readRootCert(const std::vector<std::string>& paths = kRootCertPaths);

class Authority {
 public:
  // settle: how long the proxy is given to create its new authority.
  explicit Authority(executor::Executor& exec, Duration settle = std::chrono::seconds(5));

  certStatusResponse GetCertStatus(const Context& ctx);
  // Renewals run one at a time: two at once could leave the host file with
  // a root the proxy no longer has. Once begun (the proxy stopped), a
  // renewal runs to its end whatever its client does, and its lines also go
  // to the process log.
  RenewResult RenewCert(const Context& ctx);

 private:
  executor::Executor& exec_;
  const Duration settle_;
  // Serialises renewals; it guards no data.
  std::timed_mutex renewing_;
};

std::unique_ptr<Authority> NewAuthority(executor::Executor& exec);

}  // namespace orvane::certs
