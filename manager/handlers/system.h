// The system screen's endpoints: the inventory and the live statistics, the
// settings with their reviewed changes, and the reverse proxy's certificate
// authority.
#pragma once

#include "common/http/message.h"
#include "manager/auth/throttle.h"
#include "manager/certs/authority.h"
#include "manager/settings/settings.h"
#include "manager/system/info.h"

namespace orvane::handlers {

class SystemHandler {
 public:
  // throttle: sign-in's, which then also guards the changes' password.
  SystemHandler(system::Service& system, settings::Service& settings, certs::Authority& certs,
                auth::Throttle* throttle = nullptr)
      : system_(system), settings_(settings), certs_(certs), throttle_(throttle) {}

  // GET /api/system/info
  void GetInfo(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/stats
  void GetStats(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/settings
  void GetSettings(http::ResponseWriter& w, http::Request& r);
  // POST /api/system/validate-change
  void ValidateChange(http::ResponseWriter& w, http::Request& r);
  // POST /api/system/apply-change
  void ApplyChange(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/cert/status
  void GetCertStatus(http::ResponseWriter& w, http::Request& r);
  // POST /api/system/cert/renew
  void RenewCert(http::ResponseWriter& w, http::Request& r);

 private:
  system::Service& system_;
  settings::Service& settings_;
  certs::Authority& certs_;
  auth::Throttle* const throttle_;
};

// GET /ca.crt: the host's copy of the proxy's root certificate, as a
// download; 404 in plain text when there is none.
void handleCACert(http::ResponseWriter& w, http::Request& r);

}  // namespace orvane::handlers
